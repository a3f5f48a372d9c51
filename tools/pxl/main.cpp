// pxl: the command-line tool over the public interface of the image-handler library.
// Exit status: 0 success, 1 failure, 2 wrong usage.
#include "tool.h"

#include <CLI/CLI.hpp>

#include <iostream>

#ifndef PXL_VERSION
#define PXL_VERSION "0"
#endif

namespace {

using namespace pxl::tool;

constexpr const char *kDescription =
    "pxl: reads, writes and converts images through the registered handler libraries, and\n"
    "manages their registry in the user profile ($USER_INI, else ~/.config/pxl/user.ini.db).";

struct Commands {
    InstallArgs install;
    RemoveArgs remove;
    ListArgs list;
    PathArgs scan;
    FilesArgs info;
    ConvertArgs convert;
    PathArgs palette;
    ViewArgs view;
    bool setupJson = false;
    bool doctorJson = false;
};

void AddJson(CLI::App *cmd, bool *flag) {
    cmd->add_flag("--json", *flag, "one JSON document on stdout, for scripts");
}

int Run(int argc, char **argv) {
    CLI::App app{kDescription, "pxl"};
    app.set_version_flag("--version", std::string("pxl ") + PXL_VERSION);
    app.require_subcommand(1, 1);
    app.fallthrough(false);
    Commands c;

    auto *install = app.add_subcommand("install", "register handler libraries");
    install->add_option("LIB", c.install.libraries, "handler library files (.dll)")->required();
    install->add_option("--into", c.install.into, "copy the libraries into DIR and register the copies");
    AddJson(install, &c.install.json);

    auto *remove = app.add_subcommand("remove", "remove the registration of a handler library");
    remove->add_option("KEY|NUMBER", c.remove.target,
                       "the library's key or path, or its number in pxl list --libraries")
        ->required();
    AddJson(remove, &c.remove.json);

    auto *setup = app.add_subcommand(
        "setup", "register the handler libraries of this build or installation (../lib/pxl/handlers)");
    AddJson(setup, &c.setupJson);

    auto *list = app.add_subcommand("list", "the registered handlers, in the order detection tries them");
    list->add_flag("--libraries", c.list.libraries, "the registered libraries instead");
    AddJson(list, &c.list.json);

    auto *scan = app.add_subcommand("scan", "what handler library files on disk offer, registered or not");
    scan->add_option("DIR|LIB", c.scan.path, "a directory of .dll files, or one library")->required();
    AddJson(scan, &c.scan.json);

    auto *info = app.add_subcommand("info", "size, bits, palette, images and handler of image files");
    info->add_option("FILE", c.info.files, "image files")->required();
    AddJson(info, &c.info.json);

    auto *convert = app.add_subcommand("convert", "convert images; the output's extension picks the format");
    convert->add_option("IN", c.convert.inputs, "input images")->required();
    auto *out = convert->add_option("-o,--output", c.convert.output, "the output file (one input only)");
    auto *to = convert->add_option("--to", c.convert.to, "the output format's extension, e.g. png");
    out->excludes(to);
    convert->add_option("--out-dir", c.convert.outDir, "where --to writes (default: beside each input)")
        ->needs(to);
    convert->add_option("--quality", c.convert.quality, "quality 1-100, for formats that take one")
        ->check(CLI::Range(1u, 100u));
    convert->add_option("--frame", c.convert.frame, "the image of a multi-image file, 0 the first")
        ->check(CLI::Range(0u, 65535u));
    convert->add_option("-j,--jobs", c.convert.jobs, "files converted at once (default: the cores)")
        ->check(CLI::Range(1u, 256u));
    convert->add_flag("-f,--force", c.convert.force, "replace existing outputs");
    AddJson(convert, &c.convert.json);

    auto *palette = app.add_subcommand("palette", "the colour table of an image as loaded");
    palette->add_option("FILE", c.palette.path, "an image file")->required();
    AddJson(palette, &c.palette.json);

    auto *view = app.add_subcommand("view", "draw an image in the terminal");
    view->add_option("FILE", c.view.file, "an image file")->required();
    view->add_option("--frame", c.view.frame, "the image of a multi-image file, 0 the first")
        ->check(CLI::Range(0u, 65535u));
    view->add_option("-w,--width", c.view.width, "columns (default: the terminal's, else 80)")
        ->check(CLI::Range(1u, 1000u));

    auto *doctor = app.add_subcommand(
        "doctor", "check the registry: missing or changed libraries, competing handlers");
    AddJson(doctor, &c.doctorJson);

    try {
        app.parse(argc, argv);
        if (*convert && !c.convert.output && !c.convert.to)
            throw CLI::ValidationError("convert", "give -o OUT or --to EXT");
        if (*convert && c.convert.output && c.convert.inputs.size() != 1)
            throw CLI::ValidationError("convert", "-o takes one input; use --to EXT for many");
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "pxl: " << e.what() << "\nRun 'pxl --help' or 'pxl COMMAND --help'.\n";
        return kExitUsage;
    }

    if (*install) return RunInstall(c.install);
    if (*remove) return RunRemove(c.remove);
    if (*setup) return RunSetup(c.setupJson);
    if (*list) return RunList(c.list);
    if (*scan) return RunScan(c.scan);
    if (*info) return RunInfo(c.info);
    if (*convert) return RunConvert(c.convert);
    if (*palette) return RunPalette(c.palette);
    if (*view) return RunView(c.view);
    if (*doctor) return RunDoctor(c.doctorJson);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const pxl::Error &e) {
        PrintError(e.context().empty() ? "pxl" : e.context(), e.code());
    } catch (const std::bad_alloc &) {
        PrintError("pxl", PXL_ERR_NO_MEMORY);
    } catch (const std::exception &e) {
        PrintError("pxl", e.what());
    }
    return kExitFailure;
}
