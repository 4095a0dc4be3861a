#include "platform/support/loader_choice.h"

#include <dlfcn.h>
#include <link.h>

namespace kvdynlib {

namespace {

using DlopenFn = void* (*)(const char*, int);

// The C library's own dlopen. The loader searches a bare name with the
// search path of the object that calls dlopen; a sanitizer's runtime wraps
// dlopen, and through the wrapper that object is the runtime, not this
// program, so the program's own search path would be left out.
DlopenFn LibcDlopen() {
    static const DlopenFn fn = [] {
        void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        DlopenFn f = libc ? reinterpret_cast<DlopenFn>(dlsym(libc, "dlopen")) : nullptr;
        if (libc) dlclose(libc);
        return f ? f : &dlopen;
    }();
    return fn;
}

}  // namespace

std::string LoaderChoice(const char* name) {
    void* h = LibcDlopen()(name, RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::string();
    link_map* map = nullptr;
    std::string path;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    dlclose(h);
    return path;
}

}  // namespace kvdynlib
