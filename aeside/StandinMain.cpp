// tarvel-ae-standin: the After Effects side of the link, serving the comps of a project file.
#include <tarvel/aeside/LinkServer.h>
#include <tarvel/aeside/SampleProject.h>
#include <tarvel/link/TarvelFrameClient.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    R"(usage: tarvel-ae-standin --project FILE [--socket PATH] [--shm auto|always|never]
                         [--busy] [--workers N]
       tarvel-ae-standin --write-sample DIR [--no-movie]

Serves the comps of a project file on the link socket, as After Effects does for the effect.

  --project FILE     the project: JSON with a "comps" array (name, width, height, frameRate,
                     duration or frames, content: pattern, movie or image). Editing the file
                     raises the revision of every comp whose entry changed.
  --socket PATH      socket to listen on (default: $TARVEL_SOCKET, else
                     $HOME/Library/Application Support/Corvinth/tarvel.sock)
  --shm MODE         how frames travel: auto (shared memory from 1 MiB), always, never (inline)
  --busy             start busy: the socket file exists but connections are refused
  --workers N        request workers (default 4)
  --write-sample DIR write a sample project (test-pattern comps "Main" and "Lower Third", and a
                     comp "Movie" playing a small ProRes 4444 movie) into DIR, print its path
  --no-movie         with --write-sample: leave the movie out

Faults, for trying the effect against a misbehaving After Effects (all requests, or those of
--fault-op only):
  --fault-delay MS   answer every request MS milliseconds late
  --fault-status N   answer status N (e.g. -2008) instead of doing the operation
  --fault-op CODE    apply the faults to operation CODE (1 to 6) only

Signals: SIGUSR1 raises the revision of every comp; SIGUSR2 prints the requests served so far
(by operation, and the revision probes by comp) to standard output; SIGINT and SIGTERM stop the
server and remove its socket file and shared-memory objects.

example:
  tarvel-ae-standin --write-sample /tmp/ae
  tarvel-ae-standin --project /tmp/ae/sample.aep.json --socket /tmp/tarvel.sock
)";

// The requests served so far: one line of totals, then one line per comp address probed
// ("probes of NAME: N", or "probes of NAME in PROJECT: N").
void printRequestCounts(const aeside::LinkServer& server) {
  // The counters are read one call at a time while the workers go on serving, so the parts need
  // not add up to the total. Probes and frames each sum two operations, with and without a project
  // in the address.
  std::printf(
      "tarvel-ae-standin: requests %llu (comp lists %llu, probes %llu, frames %llu, create comp "
      "%llu)\n",
      static_cast<unsigned long long>(server.requestCount()),
      static_cast<unsigned long long>(server.requestCount(LinkOp::ListComps)),
      static_cast<unsigned long long>(server.requestCount(LinkOp::Revision) +
                                      server.requestCount(LinkOp::RevisionInProject)),
      static_cast<unsigned long long>(server.requestCount(LinkOp::Frame) +
                                      server.requestCount(LinkOp::FrameInProject)),
      static_cast<unsigned long long>(server.requestCount(LinkOp::CreateCompFromFile)));
  for (const auto& [address, count] : server.probeCounts()) {
    // The address "Main", zero byte, "/tmp/a.json" prints as "Main in /tmp/a.json". Without a zero
    // byte, find gives npos and substr takes the whole address as the comp name.
    const size_t zero = address.find('\0');
    const std::string comp = address.substr(0, zero);
    const std::string project = zero == std::string::npos ? "" : " in " + address.substr(zero + 1);
    std::printf("tarvel-ae-standin: probes of %s%s: %llu\n", comp.c_str(), project.c_str(),
                static_cast<unsigned long long>(count));
  }
  // Standard output is block buffered when it goes to a pipe or file, so without the flush a
  // reader would not see the counts when the signal is sent.
  std::fflush(stdout);
}

// Gives exit code 2, which sets a wrong command line apart from a failure at run time (1).
int usageError(const std::string& message) {
  std::fprintf(stderr, "tarvel-ae-standin: %s\n(see tarvel-ae-standin --help)\n", message.c_str());
  return 2;
}

}  // namespace

// Parses the whole command line first, then either writes a sample project and ends, or starts the
// server and waits for signals in this thread until one asks it to stop.
int main(int argc, char** argv) {
  aeside::ServerOptions options;
  std::string sampleDir;
  bool withMovie = true;
  aeside::Faults faults;
  // Set by --fault-delay and --fault-status but not by --fault-op, which only narrows the other
  // two: given alone, it installs no faults.
  bool anyFault = false;
  // Accepts a decimal number only if it fills the whole text: "12x" fails on the trailing
  // character and "" because nothing was read. A null text, from a flag without a value, fails
  // too, so callers need one message for both cases. `out` may be written even on failure, so use
  // it only after true.
  auto number = [](const char* text, long low, long high, long& out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *end == '\0' && end != text && out >= low && out <= high;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the loop's own index, so the value is not parsed again as a flag; call it once per
    // flag. It takes the next argument as it stands, even one that begins with a dash, which lets
    // --fault-status accept -2008.
    auto value = [&](const char* flag) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)flag;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--project") {
      const char* v = value("--project");
      if (v == nullptr) return usageError("--project needs a file");
      options.projectPath = v;
    } else if (arg == "--socket") {
      const char* v = value("--socket");
      if (v == nullptr) return usageError("--socket needs a path");
      options.socketPath = v;
    } else if (arg == "--shm") {
      const char* v = value("--shm");
      // A missing value becomes an empty mode, which matches no branch and ends in the usage
      // error.
      const std::string_view mode = v != nullptr ? v : "";
      if (mode == "auto") {
        options.shm = aeside::ShmPolicy::Auto;
      } else if (mode == "always") {
        options.shm = aeside::ShmPolicy::Always;
      } else if (mode == "never") {
        options.shm = aeside::ShmPolicy::Never;
      } else {
        return usageError("--shm takes auto, always or never");
      }
    } else if (arg == "--busy") {
      options.busy = true;
    } else if (arg == "--workers") {
      const char* v = value("--workers");
      char* end = nullptr;
      const long workers = v != nullptr ? std::strtol(v, &end, 10) : 0;
      // The null test must come first: without a value strtol is not called and `end` is still
      // null. An empty value parses as 0 and is refused by the lower limit.
      if (v == nullptr || *end != '\0' || workers < 1 || workers > 256) {
        return usageError("--workers takes a number from 1 to 256");
      }
      options.workers = static_cast<int>(workers);
    } else if (arg == "--fault-delay") {
      long ms = 0;
      if (!number(value("--fault-delay"), 0, 600000, ms)) {
        return usageError("--fault-delay takes milliseconds from 0 to 600000");
      }
      faults.replyDelay = std::chrono::milliseconds(ms);
      anyFault = true;
    } else if (arg == "--fault-status") {
      long status = 0;
      if (!number(value("--fault-status"), INT32_MIN, INT32_MAX, status)) {
        return usageError("--fault-status takes a status code");
      }
      // Assigning fills the optional, so 0 counts as a chosen status too, and the server answers
      // it without doing the operation.
      faults.status = static_cast<LinkStatus>(status);
      anyFault = true;
    } else if (arg == "--fault-op") {
      long op = 0;
      if (!number(value("--fault-op"), 1, 6, op)) return usageError("--fault-op takes 1 to 6");
      faults.op = static_cast<LinkOp>(op);
    } else if (arg == "--write-sample") {
      const char* v = value("--write-sample");
      if (v == nullptr) return usageError("--write-sample needs a folder");
      sampleDir = v;
    } else if (arg == "--no-movie") {
      withMovie = false;
    } else {
      return usageError("unknown argument " + std::string(arg));
    }
  }

  // Checked only after all arguments are read, so --no-movie works on either side of
  // --write-sample. This mode needs no project and ignores the server options.
  if (!sampleDir.empty()) {
    std::string error;
    const auto file = aeside::writeSampleProject(sampleDir, withMovie, &error);
    if (file.empty()) {
      std::fprintf(stderr, "tarvel-ae-standin: %s\n", error.c_str());
      return 1;
    }
    // The path is the only thing written to standard output here, so a script can capture it and
    // pass it to --project.
    std::printf("%s\n", file.c_str());
    return 0;
  }
  if (options.projectPath.empty()) return usageError("--project FILE is needed");
  if (options.socketPath.empty()) options.socketPath = Tarvel::defaultSocketPath();
  // A string_view need not end in a zero byte, hence the explicit length. The server may call this
  // from any of its threads; it captures nothing and writes to standard error, apart from the
  // listening line and the request counts.
  options.log = [](std::string_view line) {
    std::fprintf(stderr, "tarvel-ae-standin: %.*s\n", static_cast<int>(line.size()), line.data());
  };

  // The signals are taken by this thread alone; the server's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  // SIGHUP has no branch of its own in the loop below, so it stops the server as SIGINT does, and
  // a closed terminal still leads to the cleanup.
  sigaddset(&signals, SIGHUP);
  // Must run before LinkServer::start. A thread created with these signals unblocked could receive
  // SIGUSR1 itself, and the default action would end the whole process. sigwait also needs them
  // blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto server = aeside::LinkServer::start(options, &error);
  if (!server) {
    std::fprintf(stderr, "tarvel-ae-standin: %s\n", error.c_str());
    return 1;
  }
  // The request count in Faults stays at its default of -1, so the faults last until the process
  // ends.
  if (anyFault) server->setFaults(faults);
  // Printed only once start has succeeded, so a script can wait for this line before it connects.
  // The flush below makes it arrive at once through a pipe.
  std::printf("tarvel-ae-standin: listening on %s (project %s, session %llu%s)\n",
              server->socketPath().c_str(), server->projectPath().c_str(),
              static_cast<unsigned long long>(server->session()), server->busy() ? ", busy" : "");
  std::fflush(stdout);

  for (;;) {
    int received = 0;
    // sigwait returns an error number instead of setting errno; on an error `received` is not used
    // and the wait begins again.
    if (sigwait(&signals, &received) != 0) continue;
    if (received == SIGUSR1) {
      server->bumpRevision();
      std::fprintf(stderr, "tarvel-ae-standin: SIGUSR1: raised the revision of every comp\n");
      continue;
    }
    if (received == SIGUSR2) {
      printRequestCounts(*server);
      continue;
    }
    // Reached by SIGINT, SIGTERM and SIGHUP, the signals of the set that were not handled above.
    std::fprintf(stderr, "tarvel-ae-standin: %s: stopping\n", strsignal(received));
    break;
  }
  // Waits for the workers and removes the socket file and the shared-memory names. The signals
  // remain blocked meanwhile, so a second Ctrl-C does not cut the cleanup short.
  server->stop();
  return 0;
}
