#pragma once

namespace host {

long path_id_count();

}  // namespace host
