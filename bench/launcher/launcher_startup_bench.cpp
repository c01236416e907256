// The launcher's program entry with two stopwatches: when the window is first
// shown, and when it offers "Play". Times are taken on the system clock against
// VELMORAN_BENCH_T0 (nanoseconds since the epoch, set by run.sh just before it
// started this program), so they include the process start itself. Prints
//   first_window_ms=<ms> play_ms=<ms>
// and ends once "Play" is offered (exit 0), or with exit 1 when the window ends
// in any other state.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "engine/EngineState.h"
#include "engine/Shutdown.h"
#include "launcher/MainFrame.h"
#include "ui/Application.h"
#include "ui/RunApplication.h"

namespace {

double MillisecondsSince(long long t0Ns) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<double>(now - t0Ns) / 1e6;
}

double ProcessorMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const char* t0Text = std::getenv("VELMORAN_BENCH_T0");
  const long long t0 = t0Text ? std::atoll(t0Text)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  engine::SetCommandLine(argc, argv);
  try {
    engine::EngineStartup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start: %s\n", e.what());
    return 1;
  }

  std::optional<double> shown, play;
  double shownCpu = 0, playCpu = 0;
  int exitCode = 1;
  {
    auto backend = ui::CreateBackendFromEnvironment(argc, argv);
    ui::Application app(*backend);
    app.SetTitle("Velmoran");
    auto& form = app.CreateForm<launcher::TfrmMainFrame>();
    auto formShow = form.OnShow;
    form.OnShow = [&](ui::Control& sender) {
      shown = MillisecondsSince(t0);
      shownCpu = ProcessorMilliseconds();
      formShow(sender);
    };
    form.OnMessage(engine::MSG_TRANSFER_DONE, [&](const platform::WindowMessage& m) {
      form.WMTransferDone(m);
      if (form.Button1->Visible() && !play) {
        play = MillisecondsSince(t0);
        playCpu = ProcessorMilliseconds();
        app.SetExitCode(0);
        app.Terminate();
      }
    });
    app.Run();
    exitCode = play ? 0 : 1;
    engine::RequestShutdown();
  }
  engine::EngineFinalization();
  if (!shown || !play) {
    std::fprintf(stderr, "the launcher did not reach \"Play\"\n");
    return 1;
  }
  std::printf("first_window_ms=%.1f play_ms=%.1f first_window_cpu_ms=%.1f play_cpu_ms=%.1f\n", *shown, *play, shownCpu,
              playCpu);
  return exitCode;
}
