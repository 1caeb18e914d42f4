// The registry of detached workers: a worker counts as running until its captures are gone, and
// the exit sweep removes exactly the temporary files of the signatures still being written,
// following a worker that moves on to the next file, and never a target.
#include "dsc_platform/platform.h"
#include "thread_registry.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dsc::app {
namespace {

namespace fs = std::filesystem;

class ThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("inkvale-registry-" +
                std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        wait_until_no_worker_runs();
        fs::remove_all(dir_);
    }

    void touch(const fs::path& name) const { std::ofstream(dir_ / name).put('x'); }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The last worker's thread is about to end once its work has returned; waits for that fact.
    static void wait_until_no_worker_runs() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (workers_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_FALSE(workers_running());
    }

    fs::path dir_;
};

// Everything the work captured is gone before the worker stops counting as running.
TEST_F(ThreadRegistry, AWorkerRunsUntilItsCapturesAreGone) {
    auto captured = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = captured;
    std::promise<void> release;
    run_detached(
        [captured = std::move(captured), done = release.get_future().share()] { done.wait(); });
    EXPECT_TRUE(workers_running());
    release.set_value();
    wait_until_no_worker_runs();
    EXPECT_TRUE(watch.expired());
}

// A signature abandoned at exit leaves its temporary file; the sweep removes exactly the files of
// the running signatures' targets (in today's names and in earlier versions') and never a target.
TEST_F(ThreadRegistry, SweepRemovesOnlyTheAbandonedTempFiles) {
    const fs::path target = dir_ / "out.pdf";
    const std::vector<fs::path> kept = {"out.pdf", ".out.pdf.x.tmp", ".other.pdf.1.tmp",
                                        ".out.pdf.tmp",
                                        platform::temp_path_for(dir_ / "other.pdf", 1).filename()};
    const std::vector<fs::path> swept = {".out.pdf.123.tmp", "~out.pdf.9.tmp",
                                         platform::temp_path_for(target, 3).filename()};
    for (const auto& name : kept) {
        touch(name);
    }
    for (const auto& name : swept) {
        touch(name);
    }
    std::promise<void> release;
    run_detached([done = release.get_future().share()] { done.wait(); }, target);
    sweep_abandoned_files();
    release.set_value();
    wait_until_no_worker_runs();

    std::vector<std::string> want;
    for (const auto& name : kept) {
        want.push_back(name.string());
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(), want);

    // Once the worker has ended, its target is no longer swept.
    touch(platform::temp_path_for(target, 5).filename());
    sweep_abandoned_files();
    EXPECT_EQ(listing().size(), want.size() + 1);
}

// A worker that signs several files in turn (a batch) has the file it writes now swept, not the
// one it started with.
TEST_F(ThreadRegistry, SweepFollowsAWorkerThatMovesToTheNextFile) {
    const fs::path first = platform::temp_path_for(dir_ / "a.pdf", 1).filename();
    const fs::path second = platform::temp_path_for(dir_ / "b.pdf", 2).filename();
    touch(first);
    touch(second);
    std::promise<void> moved;
    std::promise<void> release;
    run_detached(
        [this, &moved, done = release.get_future().share()] {
            set_worker_target(dir_ / "b.pdf");
            moved.set_value();
            done.wait();
        },
        dir_ / "a.pdf");
    moved.get_future().wait();
    sweep_abandoned_files();
    release.set_value();
    wait_until_no_worker_runs();
    EXPECT_EQ(listing(), std::vector<std::string>{first.string()});
}

// Outside a worker, set_worker_target does nothing; with no worker running, leave() answers the
// status for main to return.
TEST_F(ThreadRegistry, LeaveAnswersTheStatusWhenNoWorkerRuns) {
    set_worker_target(dir_ / "x.pdf");
    EXPECT_EQ(leave(3), 3);
}

} // namespace
} // namespace dsc::app
