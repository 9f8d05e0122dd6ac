#pragma once

namespace host {

long symbol_count();

}  // namespace host
