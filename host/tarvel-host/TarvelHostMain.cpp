// tarvel-host: the effect in a host stand-in, without a video editor. A person runs it to see
// the effect draw After Effects frames; scripts and benchmarks drive it. Exit codes: 0 done,
// 1 the run failed ("tarvel-host: REASON" on standard error), 2 bad arguments (the reason and
// the usage).
#include "Commands.h"
#include "HostArguments.h"
#include "StopOnSignal.h"

#include <tarvel/framememory/FrameMemory.h>

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

using namespace TarvelHostTool;

// One text serves two streams: run prints it to standard output when help is asked for, and main
// prints it to standard error after the reason of a UsageError. It ends in a newline, so neither
// place adds one. Both pass it as data and not as a format, so a percent sign in it would print as
// it stands. The commands it lists are the names that run compares against, so a command added or
// renamed there has to change here too.
const char* const kUsage =
    "usage: tarvel-host render --comp NAME [--project PATH] --size WxH [--rate NUM/DEN]\n"
    "                          [--effect-start VALUE/SCALE] --frames A-B [--tiles N]\n"
    "                          [--threads N] [--layout bands|grid]\n"
    "                          [--format rgba32f|rgba16f|bgra8] [--rec2020] [--raw]\n"
    "                          [--fault-no-source-surface] --out DIR\n"
    "       tarvel-host state --comp NAME [--project PATH] --time VALUE/SCALE\n"
    "                         [--effect-start VALUE/SCALE] [--rate NUM/DEN] [--no-timing-api]\n"
    "                         [--rec2020] > STATE.plist\n"
    "       tarvel-host sheet --out FILE.png [--columns N] [--width N] IMAGE.png[=CAPTION]...\n"
    "       tarvel-host play SCRIPT|- [--undo-per-write]\n"
    "       tarvel-host send --source FILE --project PATH [--size WxH] [--rate NUM/DEN]\n"
    "                        [--frames N] [--deadline SECONDS]\n"
    "       every command also takes --log (print the effect's TARVELFCP lines on standard\n"
    "       error as they happen) and, but for sheet, --syslog (send them to the system log,\n"
    "       as the service does; off by default so that runs do not flood the machine's log)\n"
    "       and --in-process (run the effect inside tarvel-host, not in the TarvelFCP service\n"
    "       program beside it, which is started as a process of its own by default)\n"
    "\n"
    "Runs the TarvelFCP effect on one clip of a host stand-in. The clip's \"AE Comp\" and\n"
    "\"AE Project\" parameters hold NAME and PATH (an empty NAME leaves it unlinked). After\n"
    "Effects is reached over the link socket ($TARVEL_SOCKET, else\n"
    "$HOME/Library/Application Support/Corvinth/tarvel.sock).\n"
    "\n"
    "  render  renders frames A to B of the clip (at NUM/DEN frames a second, default 24/1; the\n"
    "          clip begins at the effect start, default 0/1, so frame k is rendered at\n"
    "          effect-start + k frames and shows comp time k frames) in N tiles (default 1) on\n"
    "          up to N threads (default: one per tile, at most 4); writes into DIR per frame\n"
    "          frame-K.exr (float formats; default rgba16f) or frame-K.png (bgra8), a preview\n"
    "          frame-K-preview.png, and with --raw frame-K.raw (the destination pixels as the\n"
    "          effect left them, rows from the top). Prints a line per frame and a summary\n"
    "          (fetches, cache hits, placeholder cards, time per frame); a progress bar on a\n"
    "          terminal. A frame whose tiles failed ends the run; frames written stay.\n"
    "          --fault-no-source-surface hands the effect its source image without a surface,\n"
    "          as a broken host would (the effect refuses the tiles).\n"
    "  state   writes the render state for render time VALUE/SCALE to standard output, unchanged\n"
    "          (a binary property list)\n"
    "  sheet   composes PNG pictures, scaled to one width (default 480), into a contact sheet\n"
    "          with captions (default: the file names), in N columns (default up to 3)\n"
    "  send    makes one clip from FILE (its size, rate and frame count unless told) whose\n"
    "          \"AE Project\" is PATH, sends it to After Effects as the user does (the \"Comp\"\n"
    "          popup's \"Send clip to After Effects\"), and prints a summary: frames, seconds,\n"
    "          frames per second, the movie the effect wrote and the comp it linked the clip\n"
    "          to; a progress bar on a terminal. An After Effects stand-in serving PATH must\n"
    "          answer on the link socket. Exit 0 linked, 1 failed (\"tarvel-host: Send\n"
    "          failed: TEXT\", the popup's text), also when the Send shows no progress for\n"
    "          SECONDS (default 600).\n"
    "  play    runs the steps of SCRIPT (a file, or - for standard input) on one host, one step\n"
    "          a line ('#' lines and blank lines skipped; \"double quotes\" hold spaces, with\n"
    "          \\\" and \\\\ inside). The whole script is checked first: a bad line exits 2 with\n"
    "          \"tarvel-host: SCRIPT:LINE: REASON\"; a step that fails exits 1 with that line, "
    "the\n"
    "          steps before it having run. Each step prints a line beginning with its word. The\n"
    "          host starts with its own window in front, Rec. 709, analysis accepted and every\n"
    "          protocol offered; its viewer keeps the playhead's frame of every clip on screen\n"
    "          and prints \"render NAME frame=K fetches=F hits=H cards=C ms=T viewer\" for each\n"
    "          render it makes (followed by failed=\"WHY\" for one that failed). Frames count\n"
    "          at the first clip's rate (24/1 before). Steps:\n"
    "            clip NAME [--comp C] [--project P] [--source FILE] [--size WxH]\n"
    "                 [--rate N/D] [--frames N] [--effect-start V/S]\n"
    "                                        a clip (640x360, 24/1, 48 frames, the effect at\n"
    "                                        its start); --comp: from a saved document;\n"
    "                                        --source: its pictures from a movie or image\n"
    "                                        (size, rate and frames default to the file's)\n"
    "            remove NAME                 the clip goes, its instance torn down\n"
    "            set NAME ID VALUE           an inspector edit of parameter 1 to 5\n"
    "            pick NAME ENTRY|#K          picks the popup entry of that text (or index K)\n"
    "            undo | redo                 the host's undo or redo of the latest step (as an\n"
    "                                        editor keeps them: what the effect changes while\n"
    "                                        it handles a change belongs to that change's\n"
    "                                        step; --undo-per-write makes every change outside\n"
    "                                        an undo group a step of its own)\n"
    "            front host|none|BUNDLE-ID   which application's window is in front\n"
    "            seek FRAME                  moves the playhead\n"
    "            render NAME [FRAME] [--format rgba32f|rgba16f|bgra8] [--tiles N]\n"
    "                   [--out FILE.raw|.exr|.png]   renders a frame (default the playhead's)\n"
    "            wait SECONDS                lets time pass while the host works\n"
    "            run COMMAND...              the rest of the line, with /bin/sh -c\n"
    "            show NAME                   the clip's link, popup and undo history as JSON\n"
    "            send NAME [--deadline SECONDS]\n"
    "                                        picks \"Send clip to After Effects\" in the\n"
    "                                        clip's popup and waits for the Send's end: the\n"
    "                                        analysis pass over, then the clip linked to the\n"
    "                                        new comp or \"Send failed: TEXT\" in its popup;\n"
    "                                        prints send NAME frames=N linked=\"COMP\" or\n"
    "                                        send NAME frames=N failed=\"TEXT\" (N frames\n"
    "                                        written into the movie; \" and \\ escaped);\n"
    "                                        no progress within SECONDS (default 600) fails\n"
    "            primaries 709|2020          the host's working colour primaries\n"
    "            analysis accept|refuse [TEXT]|refuse-silently\n"
    "            withhold PROTOCOL | offer PROTOCOL\n"
    "            ae start PROJECT | ae stop | ae edit COMP\n"
    "                                        runs the After Effects stand-in (on the link\n"
    "                                        socket) on PROJECT, stops it, or edits COMP in\n"
    "                                        PROJECT and waits for its new revision\n"
    "\n"
    "example:\n"
    "  tarvel-ae-standin --project /tmp/ae/sample.aep.json --socket /tmp/ae.sock &\n"
    "  TARVEL_SOCKET=/tmp/ae.sock tarvel-host render --comp Main --size 1920x1080 \\\n"
    "      --frames 0-23 --tiles 4 --out /tmp/main\n"
    "  tarvel-host sheet --out /tmp/sheet.png /tmp/main/frame-0000-preview.png=Main\n"
    "  printf 'clip A\\npick A Main\\nwait 1\\nshow A\\n' | TARVEL_SOCKET=/tmp/ae.sock \\\n"
    "      tarvel-host play -\n"
    "  TARVEL_SOCKET=/tmp/ae.sock tarvel-host send --source /tmp/ae/sample-movie.mov \\\n"
    "      --project /tmp/ae/sample.aep.json\n";

// Looks through the arguments before a command parses its own, so that help wins over an
// incomplete command line: "render --help" prints the usage although --comp and the rest are
// absent. The scan does not know which options take a value, so a "-h" standing as an option's
// value counts as a request for help too.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The scan runs from left to right and "--" ends it: "sheet -- -h" is no request for help,
    // while "sheet -h --" is one.
    if (arg == "--") return false;
    // The bare word counts only where a command would stand. Further on it can be a value, as in
    // "render --comp help", which has to reach the command.
    if (arg == "--help" || arg == "-h" || (i == 1 && arg == "help")) return true;
  }
  return false;
}

// Turns the command line into the exit code: help first, then the one command whose name matches.
// A command's result is returned unchanged; a failure that is thrown passes through here to the
// handlers in main.
int run(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    // Help that was asked for is the result of the run, so it goes to standard output with the
    // success code and can be piped into a pager.
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // This call must not return: the next line reads argv[1], which is the null pointer ending the
  // array when argc is 1, and a string_view cannot be built from null.
  if (argc < 2) usageError("no command given");
  const std::string_view command = argv[1];
  // The commands get the whole argv and the index of the first word after their name. For
  // "tarvel-host render --comp Main" argc is 4 and index 2 is "--comp"; for a command given alone
  // argc is 2, so the index equals argc and there is nothing left to parse.
  if (command == "render") return runRender(argc, argv, 2);
  if (command == "state") return runState(argc, argv, 2);
  if (command == "sheet") return runSheet(argc, argv, 2);
  if (command == "play") return runPlay(argc, argv, 2);
  if (command == "send") return runSend(argc, argv, 2);
  // The names are compared exactly, case included, so "Render" ends here, and so does an option
  // put before the command: "--log play" is refused as the unknown command '--log'. No return
  // statement follows, so this call too has to leave without returning.
  usageError("unknown command '" + std::string(command) + "'");
}

}  // namespace

// Prepares the process, runs the command and turns whatever it throws into a message on standard
// error and an exit code. The preparation stands outside the try block, so the handlers below
// cover the command alone.
int main(int argc, char** argv) {
  // Before any thread exists: frame-sized blocks stay on the heap, warm for the next fetch, and
  // a stop by the user undoes what the run started.
  (void)Tarvel::Sys::retainFrameMemory();
  // A new thread inherits the signal mask of the thread that creates it, and install blocks the
  // stop signals on this one. A thread started earlier would keep them unblocked and could take a
  // SIGINT with its default action, which ends the process before the undo actions run.
  StopOnSignal::install();
  try {
    // The undo actions registered with StopOnSignal run only on its signal thread. Neither a
    // normal return nor a caught exception runs them, so a command has to release what it made
    // itself; an exception caught below has by then destroyed the command's local objects.
    return run(argc, argv);
  } catch (const UsageError& e) {
    // The reason comes first and the usage follows on the next line, so the one line that differs
    // between mistakes stands above the long text.
    std::fprintf(stderr, "tarvel-host: %s\n%s", e.reason.c_str(), kUsage);
    return kExitUsage;
  } catch (const RunFailure& e) {
    // Standard output is buffered when it goes to a file or a pipe, while standard error is not.
    // Flushing first keeps the lines printed before the failure above its reason when both streams
    // end in the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvel-host: %s\n", e.reason.c_str());
    return kExitFailure;
  } catch (const std::exception& e) {
    // Takes what the standard library throws, such as std::bad_alloc, and reports it as a failed
    // run with the same code. Handlers are tried from the top, so this general one has to stay
    // below the two that read a reason.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvel-host: %s\n", e.what());
    return kExitFailure;
  }
}
