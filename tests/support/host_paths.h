// Folders as the host names them.
#pragma once

#include <string>

// The host's path id of a folder, or 0 when the host gives none.
short folder_id(const std::string &folder);
