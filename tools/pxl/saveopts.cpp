// The save options of handlers, read from their save-options property (the grammar of
// pxlifh.h): shown by `pxl list -v` and `pxl convert --help-format`, given to convert as -O.
#include "tool.h"

#include <iostream>

namespace pxl::tool {

json SaveOptionJson(const SaveOption &o) {
    json j = {{"name", o.name},
              {"target", o.param2 ? "saveParam2" : "saveParam1"},
              {"syntax", o.syntax()},
              {"description", o.description}};
    switch (o.kind) {
    case SaveOption::Kind::Int:
        j["type"] = "int";
        j["min"] = o.min;
        j["max"] = o.max;
        break;
    case SaveOption::Kind::Enum: {
        j["type"] = "enum";
        json words = json::array();
        for (const auto &[word, value] : o.words) words.push_back({{"word", word}, {"value", value}});
        j["values"] = words;
        break;
    }
    case SaveOption::Kind::Flag:
        j["type"] = "flag";
        j["bits"] = o.bits;
        break;
    }
    return j;
}

void PrintSaveOptions(const std::vector<SaveOption> &options, size_t indent) {
    const std::string pad(indent, ' ');
    if (options.empty()) {
        std::cout << pad << "(no save options)\n";
        return;
    }
    size_t width = 0;
    for (const SaveOption &o : options) width = std::max(width, o.syntax().size());
    for (const SaveOption &o : options) {
        const std::string syntax = o.syntax();
        std::cout << pad << "-O " << syntax << std::string(width - syntax.size() + 2, ' ')
                  << o.description << '\n';
    }
}

std::optional<SaveOptions> ResolveSaveOptions(const Handler &saver, const std::vector<SaveOption> &options,
                                              const std::vector<std::string> &settings,
                                              std::optional<unsigned> quality, bool *warnQuality,
                                              std::string *why) {
    SaveOptions out;
    *warnQuality = false;
    // --quality is -O quality=N for a handler that has that option; ignored for the others.
    std::vector<std::string> all;
    if (quality) {
        bool takes = false;
        for (const SaveOption &o : options) takes |= o.name == "quality" && o.kind == SaveOption::Kind::Int;
        if (takes) all.push_back("quality=" + std::to_string(*quality));
        else *warnQuality = true;
    }
    all.insert(all.end(), settings.begin(), settings.end());
    // Two options that each set the handler's main option would silently override each other.
    std::string param1Name;
    for (const std::string &setting : all) {
        if (!pxl::applySaveOption(options, setting, &out, why)) {
            *why = "the " + saver.name + " handler: " + *why;
            return std::nullopt;
        }
        const std::string name = setting.substr(0, setting.find('='));
        for (const SaveOption &o : options)
            if (o.name == name && !o.param2) {
                if (!param1Name.empty() && param1Name != name) {
                    *why = "options " + param1Name + " and " + name + " of the " + saver.name +
                           " handler cannot both be given";
                    return std::nullopt;
                }
                param1Name = name;
            }
    }
    return out;
}

}  // namespace pxl::tool
