// The fuzz targets still build the loader from this folder; it lives in the
// shared test support.
#include "../support/module_loader.cpp"
