#include "platform/support/loader_choice.h"

#include <dlfcn.h>
#include <link.h>

namespace kvdynlib {

std::string LoaderChoice(const char* name) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::string();
    link_map* map = nullptr;
    std::string path;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    dlclose(h);
    return path;
}

}  // namespace kvdynlib
