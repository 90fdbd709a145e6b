// kiv-test-game: the "game" of the tests of `kiv saves run`. It reads its
// save, appends its lines and exits with the status it was given.
//
//   kiv-test-game SAVE STATUS [LINE...]
//
// The file SAVE (empty when missing) is read, and written back with each
// LINE after it, followed by a line break, exactly as the game received it. Then, when set:
//   KIV_TEST_GAME_READY   a file it makes once the save is written
//   KIV_TEST_GAME_QUIT    it plays on until this file exists (at most 60 s)
//                         or one of the signals arrives
//   KIV_TEST_GAME_SIGNALS signal numbers (comma-separated) it catches; each
//                         one that arrives appends "signal N" to the save
//                         and ends the game
// It exits with STATUS. Written in portable C++, so that the same program
// builds for both systems.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::atomic<int> gSignal{0};

void onSignal(int sig) { gSignal.store(sig); }

bool exists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// Loads the save and writes it back with line at its end, as a game saves
// its progress.
void append(const std::string& save, const std::string& line) {
  std::ifstream in(save, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::ofstream(save, std::ios::binary | std::ios::trunc) << text << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kiv-test-game SAVE STATUS [LINE...]\n");
    return 2;
  }
  const std::string save = argv[1];
  const int status = std::atoi(argv[2]);
  if (const char* sigs = std::getenv("KIV_TEST_GAME_SIGNALS")) {
    for (const char* p = sigs; *p;) {
      std::signal(std::atoi(p), onSignal);
      while (*p && *p != ',') p++;
      if (*p == ',') p++;
    }
  }
  if (const char* ready = std::getenv("KIV_TEST_GAME_READY")) std::ofstream(ready) << "ready\n";
  if (const char* quit = std::getenv("KIV_TEST_GAME_QUIT")) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(quit) && gSignal.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (int i = 3; i < argc; i++) append(save, argv[i]);
  if (int sig = gSignal.load()) append(save, "signal " + std::to_string(sig));
  return status;
}
