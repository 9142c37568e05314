/*
 * Exercises the instance lock both within one process and across process boundaries, using a lock
 * file in a temporary directory. A forked child tries to take or query the lock that the parent
 * holds, or holds it while the parent queries. Expectations recorded in a child would be lost with
 * it, so the child reports through its exit status or a pipe and the parent does the asserting.
 * The last tests cover lock files that are missing, left over or impossible to create.
 */
#include "service/InstanceLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/TestSupport.h"

namespace {

using platform::service::InstanceLock;
using testsupport::TempDir;

// Runs `body` in a forked child and returns its exit status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit keeps the child from running on into the rest of the test and from flushing stdio
  // buffers copied from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, apart from the small codes the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir.path() / "store.db.Svc.lock").string();
};

TEST_F(InstanceLockTest, OtherProcessSeesTheHolderAndCannotTakeTheLock) {
  auto lock = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(lock.has_value());
  // Read before the fork, because getpid() in the child would give the child's own pid.
  const pid_t self = getpid();

  int status = InChild([&] {
    if (InstanceLock::TryAcquire(path)) return 1;
    if (!InstanceLock::IsHeld(path)) return 2;
    if (InstanceLock::Holder(path) != self) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);

  lock.reset();
  status = InChild([&] {
    if (InstanceLock::IsHeld(path) || InstanceLock::Holder(path)) return 1;
    auto taken = InstanceLock::TryAcquire(path);
    return taken ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(InstanceLock::IsHeld(path));
}

TEST_F(InstanceLockTest, HolderIsTheChildWhileTheChildHoldsIt) {
  // The child reports 'y' or 'n' through `ready`, then blocks on `release`, so it still holds the
  // lock while the parent checks.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto lock = InstanceLock::TryAcquire(path);
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    // _exit runs no destructors, so it is the end of the process that frees the lock here, not
    // `lock` going out of scope.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(InstanceLock::Holder(path), pid);
  EXPECT_FALSE(InstanceLock::TryAcquire(path).has_value());

  (void)!write(release[1], &c, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(InstanceLock::Holder(path), std::nullopt);  // released when the holder ended
  EXPECT_TRUE(InstanceLock::TryAcquire(path).has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(InstanceLockTest, SameProcessCannotTakeItTwiceAndTestingDoesNotReleaseIt) {
  auto lock = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(InstanceLock::TryAcquire(path).has_value());
  EXPECT_EQ(InstanceLock::Holder(path), getpid());
  EXPECT_TRUE(InstanceLock::IsHeld(path));
  // Opening and closing the file again (as the tests above did) must not have dropped the lock.
  EXPECT_EQ(InChild([&] { return InstanceLock::TryAcquire(path) ? 1 : 0; }), 0);

  InstanceLock moved = std::move(*lock);
  lock.reset();  // the moved-from lock releases nothing
  EXPECT_TRUE(InstanceLock::IsHeld(path));
}

TEST_F(InstanceLockTest, MissingOrStaleFileMeansNobody) {
  EXPECT_FALSE(InstanceLock::IsHeld(path));
  EXPECT_EQ(InstanceLock::Holder(path), std::nullopt);
  // A pid in the file counts for nothing without a live lock: 12345 must not come back as the
  // holder.
  testsupport::WriteFile(path, "12345\n");  // left behind by a holder that crashed
  EXPECT_FALSE(InstanceLock::IsHeld(path));
  EXPECT_EQ(InstanceLock::Holder(path), std::nullopt);
  EXPECT_TRUE(InstanceLock::TryAcquire(path).has_value());
}

TEST_F(InstanceLockTest, UncreatableFileThrows) {
  // A regular file in the place of a directory makes creation fail even for root, which a
  // permission check would not.
  std::string inFile = (dir.path() / "file").string();
  testsupport::WriteFile(inFile, "");
  EXPECT_THROW(InstanceLock::TryAcquire(inFile + "/x.lock"), std::runtime_error);
}

}  // namespace
