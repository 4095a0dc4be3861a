// The system loader's own choice of a library's file: the oracle of the
// tests that find or load system libraries.
#pragma once

#include <string>

namespace kvdynlib {

// The path of the file the loader maps for `name`, as the loader names it:
// a bare name is searched for as the loader searches, and a library this
// process already runs with is the file it holds. Empty when the loader
// finds none.
std::string LoaderChoice(const char* name);

}  // namespace kvdynlib
