// Every built-in filter's settings loader, fed the sections of a settings
// text as a filter list (".ifl"), a ".lut" or a ".fmx" file hands them. The
// first byte chooses the filter (by its place in the registry), the rest is
// the file. Each section is loaded into a new filter whose panel is never
// opened, then what it holds is saved and loaded again, as the next save
// and open of the file do.
#include <cwchar>

#include "app/filter_registry.h"
#include "filters/core/cfgfile.h"
#include "filters/core/imgfilter.h"
#include "filters/processing/filter_file.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registry = BuildFilterRegistry() != 0;
    if (!registry || size < 1) return 0;
    const uint32_t id = kFilterRegistryFirst + data[0] % kFilterRegistryCount;
    CCfgFile file;
    if (!file.Load(kvfuzz::InputWidePath(data + 1, size - 1))) return 0;
    for (CCfgPack* section = file.firstPack; section; section = section->next) {
        // A loader opens the panel of a filter saved with its panel shown:
        // a window, which this target never opens.
        for (CCfgItem* item = section->firstItem; item; item = item->next)
            if (item->key && std::wcscmp(item->key, L"if_visible") == 0) item->Set(nullptr, L"0");
        // OPEN of a ".lut" or ".fmx" file reads its version first.
        if (const wchar_t* version = CfgFindValue(section, L"lut_ver")) LutVersionReadable(version);
        if (const wchar_t* version = CfgFindValue(section, L"fmx_ver")) FmxVersionReadable(version);
        CImgFilter* filter = CreateFilterById(id);
        if (!filter) return 0;
        filter->LoadConfig(section);
        CCfgFile again;
        if (CCfgPack* saved = again.AddPack(filter->GetId())) {
            filter->SaveConfig(saved);
            filter->LoadConfig(saved);
        }
        delete filter;
    }
    return 0;
}
