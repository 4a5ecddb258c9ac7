// Threads: workers that extract outside the builder's lock must write the same bytes as one thread,
// and concurrent opens through the process-wide cache must share one loaded index.
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/definitions/definition_index.h"
#include "dovra/definitions/definition_loader.h"
#include "platform/fs.h"

namespace dovra::definitions {
namespace {

struct SourceFile {
  std::string path;
  std::string content;
};

// Makes 96 small files, cycling through four languages. Each contains a function called shared, so
// one name gathers entries from all workers, plus a name carrying the file's number.
std::vector<SourceFile> sources() {
  std::vector<SourceFile> files;
  for (int i = 0; i < 96; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        files.push_back({"src/m" + n + ".rs", "fn shared() {}\nstruct S" + n + " { a: u8 }\n"});
        break;
      case 1:
        files.push_back({"lib/m" + n + ".py", "def shared():\n    pass\nX" + n + " = 1\n"});
        break;
      case 2:
        files.push_back(
            {"pkg/m" + n + ".go", "package p\nfunc shared() {}\nconst K" + n + " = 1\n"});
        break;
      default:
        files.push_back(
            {"web/m" + n + ".ts", "export function shared() {}\nlet v" + n + " = 2;\n"});
        break;
    }
  }
  return files;
}

TEST(DefinitionIndexThreadedTest, ParallelWorkersWriteTheSameBytes) {
  const std::vector<SourceFile> files = sources();

  // The reference bytes come from one thread adding the files in id order.
  DefinitionIndexBuilder sequential;
  LanguageQueryCache cache;
  for (size_t id = 0; id < files.size(); ++id) {
    sequential.add_file(static_cast<uint32_t>(id), files[id].path, files[id].content, cache);
  }
  auto expected = serialize_definition_index(std::move(sequential));
  ASSERT_TRUE(expected);

  // Each round needs a new builder, because serialising consumes it. The order in which workers
  // insert may differ from round to round.
  for (int round = 0; round < 3; ++round) {
    DefinitionIndexBuilder shared;
    std::mutex mutex;
    std::vector<std::thread> workers;
    constexpr size_t kWorkers = 4;
    for (size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        LanguageQueryCache own;  // one per worker, never shared
        // Worker w takes files w, w + 4, w + 8 and so on, 24 each without overlap. sources()
        // cycles with the same step, so each worker parses a single language.
        for (size_t id = w; id < files.size(); id += kWorkers) {
          FileDefinitions found = extract_file_definitions(files[id].path, files[id].content, own);
          // Held to the end of the iteration, so only the insertion runs under it.
          std::lock_guard lock(mutex);
          shared.add_extracted(static_cast<uint32_t>(id), std::move(found));
        }
      });
    }
    // Once all workers are joined, their insertions are visible here and shared can be used
    // without the mutex.
    for (std::thread& t : workers)
      t.join();
    auto bytes = serialize_definition_index(std::move(shared));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, *expected) << "round " << round;
  }
}

TEST(DefinitionIndexThreadedTest, ConcurrentOpensShareOneIndex) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir =
      testing::TempDir() + "definition_threaded_test_" + std::to_string(::getpid());
  ASSERT_TRUE(platform::create_directories(dir));
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(platform::join_path(dir, "d" + std::to_string(i) + ".bin"));
    ASSERT_TRUE(write_definition_index(DefinitionIndexBuilder{}, paths.back()));
  }
  // Held for the whole test, so this index stays alive and its address cannot be reused. The
  // pointer comparison below relies on that.
  auto first = open_definition_index(paths[0]);
  ASSERT_TRUE(first);
  std::vector<std::thread> threads;
  std::mutex mutex;
  size_t failures = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Odd k picks one of paths[1] to paths[20]: t = 2 and k = 5 give 1 + 19 % 20, which is
      // paths[20].
      for (int k = 0; k < 200; ++k) {
        // Keep paths[0] recent while other threads churn through the rest.
        const std::string& path = k % 2 == 0 ? paths[0] : paths[1 + (t * 7 + k) % 20];
        auto loaded = open_definition_index(path);
        // Guards failures only. It is taken after the open, so that opens from different threads
        // can overlap.
        std::lock_guard lock(mutex);
        if (!loaded || (*loaded)->view().version() != 1)
          ++failures;
        // A different pointer would mean that paths[0] had been dropped from the cache and loaded
        // a second time.
        if (loaded && k % 2 == 0 && loaded->get() != first->get())
          ++failures;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures, 0u);
  platform::remove_all_quietly(dir);
}

}  // namespace
}  // namespace dovra::definitions
