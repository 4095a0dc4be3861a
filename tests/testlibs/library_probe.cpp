// A program with a library search path of its own (DT_RUNPATH or DT_RPATH,
// as built): for each name it is given, one line of the file the library
// finder gives and the file the loader maps, a tab between.
#include <cstdio>
#include <string>

#include "platform/dynlib.h"
#include "platform/support/loader_choice.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string ours = PlatFindSystemLibrary(argv[i]);
        std::printf("%s\t%s\n", ours.c_str(), kvdynlib::LoaderChoice(argv[i]).c_str());
    }
    return 0;
}
