// The class store: classes made by class_new, and which of them are
// registered under which name in which namespace.
#pragma once

#include <host/interface.h>

#include <optional>

namespace host {

struct Method {
  host_method fn;
  int type;
};

struct ClassInfo {
  host_symbol *name;
  host_method ctor;
  host_method dtor;
  long size;
  int type;
};

// Both give nothing for a pointer that class_new did not make.
std::optional<ClassInfo> class_info(const host_class *c);
std::optional<Method> class_method(const host_class *c, host_symbol *name);

long classes_registered();

}  // namespace host
