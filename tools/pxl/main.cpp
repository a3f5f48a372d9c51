// pxl: the command-line tool over the public interface of the image-handler library.
// Exit status: 0 success, 1 failure, 2 wrong usage.
#include "check.h"
#include "tool.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#ifndef PXL_VERSION
// Stands in when the build passes no PXL_VERSION on the compiler's command line; --version then
// prints "pxl 0".
#define PXL_VERSION "0"
#endif

namespace {

using namespace pxl::tool;

constexpr const char *kDescription =
    "pxl: reads, writes and converts images through the registered handler libraries, and\n"
    "manages their registry in the user profile ($USER_INI, else ~/.config/pxl/user.ini.db).";

// Holds the parsed arguments of every subcommand. The Add functions hand the parser references to
// these fields, parsing writes through them, and the run entry of the chosen command then reads
// its own part. One object must therefore serve all three steps and stay in place from the first
// Add call until the command has returned.
struct Commands {
    InstallArgs install;
    RemoveArgs remove;
    ListArgs list;
    PathArgs scan;
    FilesArgs info;
    ConvertArgs convert;
    PathArgs palette;
    ViewArgs view;
    ThumbnailArgs thumbnail;
    ThumbnailerArgs thumbnailer;
    // setup and doctor have no argument struct: their run entries pass these plain flags straight
    // to the functions that do the work.
    bool setupJson = false;
    bool setupSystem = false;
    bool doctorJson = false;
    CheckArgs check;
};

// The parser keeps a reference to the flag and sets it only while parsing, so `flag` must point
// into the long-lived Commands object, never at a local of the calling Add function.
void AddJson(CLI::App *cmd, bool *flag) {
    cmd->add_flag("--json", *flag, "one JSON document on stdout, for scripts");
}

// ---- The commands: each adds its subcommand and its options, and runs once parsed ---------

CLI::App *AddInstall(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("install", "register handler libraries");
    cmd->add_option("LIB", c.install.libraries, "handler library files (.dll)")->required();
    cmd->add_option("--into", c.install.into, "copy the libraries into DIR and register the copies");
    AddJson(cmd, &c.install.json);
    return cmd;
}

CLI::App *AddRemove(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("remove", "remove the registration of a handler library");
    cmd->add_option("KEY|NUMBER", c.remove.target,
                    "the library's key or path, or its number in pxl list --libraries")
        ->required();
    AddJson(cmd, &c.remove.json);
    return cmd;
}

CLI::App *AddSetup(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand(
        "setup", "register the handler libraries of this build or installation (../lib/pxl/handlers)");
    // Picks the function as well as the target: the run entry of setup calls RunSetupSystem when
    // this is set and RunSetup otherwise.
    cmd->add_flag("--system", c.setupSystem,
                  "write them into the system profile instead, the registry a new user starts with "
                  "(as root; package scripts run it)");
    AddJson(cmd, &c.setupJson);
    return cmd;
}

CLI::App *AddList(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("list", "the registered handlers, in the order detection tries them");
    cmd->add_flag("--libraries", c.list.libraries, "the registered libraries instead");
    cmd->add_flag("-v,--verbose", c.list.verbose,
                  "each library's key as the registry stores it, and the save options of the handlers that save");
    AddJson(cmd, &c.list.json);
    return cmd;
}

CLI::App *AddScan(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("scan", "what handler library files on disk offer, registered or not");
    cmd->add_option("DIR|LIB", c.scan.path, "a directory of .dll files, or one library")->required();
    AddJson(cmd, &c.scan.json);
    return cmd;
}

CLI::App *AddInfo(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("info", "size, bits, palette, images and handler of image files");
    cmd->add_option("FILE", c.info.files, "image files")->required();
    AddJson(cmd, &c.info.json);
    return cmd;
}

CLI::App *AddConvert(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("convert", "convert images; the output's extension picks the format");
    // Not marked required, unlike the inputs of the other commands, because --help-format works
    // without any input. The callback below demands IN for an ordinary conversion.
    cmd->add_option("IN", c.convert.inputs, "input images; - reads standard input");
    // The option is kept in a variable so that --out-dir can name it as its opposite below.
    auto *out = cmd->add_option("-o,--output", c.convert.output,
                                "the output file (one input only); - writes standard output (with --to)");
    cmd->add_option("--to", c.convert.to, "the output format's extension, e.g. png")
        ->check(CLI::Validator(
            [](std::string &ext) -> std::string {
                // A validator answers with an error text, and an empty string means the value is
                // accepted. The condition covers both comparisons: "" and "." are refused, while
                // "png" and ".png" pass.
                return ext.empty() || ext == "." ? "an extension is required, e.g. png" : "";
            },
            "EXT"));
    // The parser itself refuses --out-dir together with -o. That it also needs --to is a
    // dependency the callback checks.
    cmd->add_option("--out-dir", c.convert.outDir, "where --to writes (default: beside each input)")
        ->excludes(out);
    cmd->add_option("-O,--option", c.convert.options,
                    "a save option of the output's handler, NAME or NAME=VALUE (see --help-format)");
    cmd->add_option("--help-format", c.convert.helpFormat,
                    "the save options of the handler that writes EXT, then exit");
    cmd->add_option("--quality", c.convert.quality, "quality 1-100, for formats that take one")
        ->check(CLI::Range(1u, 100u));
    // The upper bound is the largest 16-bit number. Text that is no number, or a value such as
    // 65536, ends as a usage error before the command runs.
    cmd->add_option("--frame", c.convert.frame,
                    "only this image of a multi-image file, 0 the first (default: every image the "
                    "output holds)")
        ->check(CLI::Range(0u, 65535u));
    cmd->add_flag("--strip", c.convert.strip, "write no metadata (ICC profile, EXIF, XMP, comment)");
    cmd->add_flag("--auto-orient", c.convert.autoOrient,
                  "turn the picture upright from its EXIF orientation and write orientation 1");
    cmd->add_option("-j,--jobs", c.convert.jobs, "files converted at once (default: the cores)")
        ->check(CLI::Range(1u, 256u));
    // Kept in a variable so that --skip-existing can exclude it: an existing output is either
    // replaced or left alone, and asking for both is a usage error.
    auto *force = cmd->add_flag("-f,--force", c.convert.force, "replace existing outputs");
    cmd->add_flag("-n,--skip-existing", c.convert.skipExisting,
                  "leave existing outputs as they are and report them as skipped")
        ->excludes(force);
    AddJson(cmd, &c.convert.json);
    // Runs once the command's arguments are parsed; its throw is a usage error like any other.
    cmd->callback([&args = c.convert] {
        // Asking for a format's options is complete in itself, so this returns before the checks
        // on inputs and outputs, which would otherwise refuse `pxl convert --help-format png` for
        // its missing IN. An empty value is still an error. The captured reference stays valid
        // because the Commands object in Run outlives the parse that calls this.
        if (args.helpFormat) {
            if (args.helpFormat->empty()) throw CLI::ValidationError("--help-format", "an extension is required");
            return;
        }
        // From here on there is at least one input, which the count test further down relies on:
        // there, any number but 1 means several.
        if (args.inputs.empty()) throw CLI::ValidationError("convert", "IN is required");
        // The output needs a name or a format. With --to alone the names are derived from the
        // inputs; with -o alone the extension of OUT gives the format.
        if (!args.output && !args.to) throw CLI::ValidationError("convert", "give -o OUT or --to EXT");
        if (args.outDir && !args.to) throw CLI::ValidationError("--out-dir", "needs --to EXT");
        if (args.output && args.inputs.size() != 1)
            throw CLI::ValidationError("convert", "-o takes one input; use --to EXT for many");
        // The name "-" carries no extension, so the next checks treat it apart from a real file:
        // `-o out.png --to png` is refused, `-o - --to png` is accepted, and `-o -` alone is
        // refused.
        const bool toStdout = args.output && *args.output == "-";
        if (args.output && args.to && !toStdout)
            throw CLI::ValidationError("convert", "-o OUT names the format by its extension; --to goes with -o - or --out-dir");
        if (toStdout && !args.to) throw CLI::ValidationError("convert", "-o - needs --to EXT to name the format");
        // The JSON document and the image bytes would be mixed in one stream, and neither could be
        // read back.
        if (toStdout && args.json) throw CLI::ValidationError("convert", "--json and -o - both want standard output");
        // Standard input has no file name to derive an output from, so `convert - --to png` is
        // refused for want of -o. `convert - a.png --to png` is refused as well, because "-" must
        // be the only input.
        for (size_t i = 0; i < args.inputs.size(); ++i)
            if (args.inputs[i] == "-" && (args.inputs.size() != 1 || !args.output))
                throw CLI::ValidationError("convert", "standard input (-) is one input, with -o OUT or -o -");
    });
    return cmd;
}

CLI::App *AddPalette(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("palette", "the colour table of an image as loaded");
    cmd->add_option("FILE", c.palette.path, "an image file")->required();
    AddJson(cmd, &c.palette.json);
    return cmd;
}

CLI::App *AddView(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("view", "draw an image in the terminal");
    cmd->add_option("FILE", c.view.file, "an image file")->required();
    cmd->add_option("--frame", c.view.frame, "the image of a multi-image file, 0 the first")
        ->check(CLI::Range(0u, 65535u));
    cmd->add_option("-w,--width", c.view.width, "columns (default: the terminal's, else 80)")
        ->check(CLI::Range(1u, 1000u));
    return cmd;
}

CLI::App *AddThumbnail(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand("thumbnail", "a PNG thumbnail, as a desktop's thumbnailer makes it (%i %o %s)");
    // Positional arguments fill in the order they are added, so IN must stay before OUT.
    cmd->add_option("IN", c.thumbnail.input, "an image file")->required();
    cmd->add_option("OUT", c.thumbnail.output, "the PNG written (replaced when it exists)")->required();
    cmd->add_option("-s,--size", c.thumbnail.size, "the longest side in pels (default 256)")
        ->check(CLI::Range(1u, 4096u));
    return cmd;
}

// No option is required here: plain `pxl thumbnailer` is a valid call and takes the default of
// each.
CLI::App *AddThumbnailer(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand(
        "thumbnailer", "the desktop's .thumbnailer entry for the mime types the handlers load");
    cmd->add_option("--scan", c.thumbnailer.scan, "the handler libraries of DIR instead of the registered ones");
    cmd->add_option("--exec", c.thumbnailer.exec, "the pxl program the entry runs (default: this one)");
    cmd->add_option("-o,--output", c.thumbnailer.output, "write the entry to FILE (default: standard output)");
    return cmd;
}

CLI::App *AddDoctor(CLI::App &app, Commands &c) {
    auto *cmd = app.add_subcommand(
        "doctor", "check the registry: missing or changed libraries, competing handlers");
    AddJson(cmd, &c.doctorJson);
    return cmd;
}

// One row of the command table. Both members are plain function pointers, which lets the table be
// constexpr; a lambda used in a row must therefore capture nothing and take what it needs from
// Commands.
struct Command {
    // Must equal the name the add function gives its subcommand. The first argument is compared
    // with this one, the parser matches the other, and a difference would leave the command
    // unreachable.
    std::string_view name;
    CLI::App *(*add)(CLI::App &, Commands &);
    // Its result becomes the exit status of the process.
    int (*run)(const Commands &);
};

// In the order `pxl --help` lists them.
constexpr Command kCommands[] = {
    // The commands that write files (the copies of install --into, convert's outputs) remove
    // their temporary files when a signal ends them; the record changes in one profile
    // transaction, which a killed process leaves undone.
    {"install", AddInstall, [](const Commands &c) { InstallSignalCleanup(); return RunInstall(c.install); }},
    {"remove", AddRemove, [](const Commands &c) { return RunRemove(c.remove); }},
    {"setup", AddSetup,
     [](const Commands &c) { return c.setupSystem ? RunSetupSystem(c.setupJson) : RunSetup(c.setupJson); }},
    {"list", AddList, [](const Commands &c) { return RunList(c.list); }},
    {"scan", AddScan, [](const Commands &c) { return RunScan(c.scan); }},
    {"info", AddInfo, [](const Commands &c) { return RunInfo(c.info); }},
    {"convert", AddConvert, [](const Commands &c) { return RunConvert(c.convert); }},
    {"palette", AddPalette, [](const Commands &c) { return RunPalette(c.palette); }},
    {"view", AddView, [](const Commands &c) { return RunView(c.view); }},
    {"thumbnail", AddThumbnail, [](const Commands &c) { InstallSignalCleanup(); return RunThumbnail(c.thumbnail); }},
    {"thumbnailer", AddThumbnailer, [](const Commands &c) { return RunThumbnailer(c.thumbnailer); }},
    {"doctor", AddDoctor, [](const Commands &c) { return RunDoctor(c.doctorJson); }},
    {"check", [](CLI::App &app, Commands &c) { return AddCheckCommand(app, c.check); },
     [](const Commands &c) { return RunCheck(c.check); }},
};

// The commands the parser is given: when the first argument names a command, that one alone,
// since no other can then be chosen (subcommands do not fall through to their siblings) and
// building every command's options costs as much as a short command's own work; otherwise
// all of them, for the top-level help and errors.
std::span<const Command> CommandsFor(int argc, char **argv) {
    // For `pxl info a.png` the result is a span of one row, info. The span points into the static
    // table, so it stays valid after the return.
    if (argc > 1)
        for (const Command &cmd : kCommands)
            if (cmd.name == argv[1]) return {&cmd, 1};
    // Reached with no argument at all, or when the first one is an option such as --help.
    return kCommands;
}

// A first argument that is no option and names no command: said so, with the commands.
bool RefuseUnknownCommand(int argc, char **argv) {
    // Options and an empty command line are left to the parser. An empty first argument does not
    // start with '-', so it goes on and is reported as unknown command ''.
    if (argc < 2 || argv[1][0] == '-') return false;
    const std::string_view word = argv[1];
    for (const Command &cmd : kCommands)
        if (cmd.name == word) return false;
    std::string names;
    for (const Command &cmd : kCommands) names.append(names.empty() ? "" : ", ").append(cmd.name);
    std::cerr << "pxl: unknown command '" << word << "'; the commands are " << names
              << "\nRun 'pxl --help' or 'pxl COMMAND --help'.\n";
    return true;
}

// Refuses an unknown command, builds the needed subcommands, parses, and runs the one chosen. The
// refusal comes first so that a mistyped name gets the list of commands rather than the parser's
// own message. Exceptions thrown by the command itself are not caught here but in main.
int Run(int argc, char **argv) {
    if (RefuseUnknownCommand(argc, argv)) return kExitUsage;
    CLI::App app{kDescription, "pxl"};
    app.set_version_flag("--version", std::string("pxl ") + PXL_VERSION);
    // Exactly one subcommand: none at all is a parse error, and so is a second one.
    app.require_subcommand(1, 1);
    // Arguments a subcommand does not know are not handed back to the top level. CommandsFor
    // depends on this when it builds a single command.
    app.fallthrough(false);
    // Declared outside the try block because the parser's options and the convert callback write
    // to it and read it during parse, and the command reads it afterwards.
    Commands c;
    // Pairs each parser object with its table row, so that the chosen subcommand leads back to its
    // run function. The app owns the parser objects.
    std::vector<std::pair<CLI::App *, const Command *>> built;
    for (const Command &cmd : CommandsFor(argc, argv)) built.emplace_back(cmd.add(app, c), &cmd);

    try {
        // Also runs the callback of convert, so its validation errors arrive in the handlers
        // below.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests are thrown as exceptions derived from ParseError, so these
        // handlers must stand before that one, or `--help` would end as a usage error. Here exit
        // prints the requested text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Does not go through app.exit, which would return the parser library's own error numbers
        // instead of the tool's status for wrong usage.
        std::cerr << "pxl: " << e.what() << "\nRun 'pxl --help' or 'pxl COMMAND --help'.\n";
        return kExitUsage;
    }

    // A parser object converts to true when its subcommand was given on the command line.
    for (const auto &[sub, cmd] : built)
        if (*sub) return cmd->run(c);
    // require_subcommand already makes a parse without a command fail, so this is only the
    // fallback the function needs to return a value.
    return kExitUsage;
}

}  // namespace

// The last stop for exceptions from building the options or running a command: each is printed as
// one error and ends in the failure status, instead of terminating the process without a message.
int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const pxl::Error &e) {
        // An error that carries no context is reported under the program's name.
        PrintError(e.context().empty() ? "pxl" : e.context(), e.code());
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so it has to be caught before it to be reported
        // with the library's out-of-memory code.
        PrintError("pxl", PXL_ERR_NO_MEMORY);
    } catch (const std::exception &e) {
        PrintError("pxl", e.what());
    }
    return kExitFailure;
}
