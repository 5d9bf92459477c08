// Many clients read GET /history of a long session at once, against the real daemon: they all
// get the whole transcript, and the daemon's resident memory grows by a few copies of it, not by
// one copy per reader.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

// Resets the daemon's peak resident size, starts READERS threads that read /history together and
// prints the distinct body sizes and the daemon's peak resident size in KiB afterwards.
constexpr std::string_view kReaders = R"(import http.client, sys, threading
port, token, pid, readers = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
open('/proc/%d/clear_refs' % pid, 'w').write('5')
sizes, start = [], threading.Barrier(readers)
def read():
    start.wait()
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=300)
    c.request('GET', '/history', headers={'Authorization': 'Bearer ' + token})
    sizes.append(len(c.getresponse().read()))
threads = [threading.Thread(target=read) for _ in range(readers)]
for t in threads: t.start()
for t in threads: t.join()
peak = [l for l in open('/proc/%d/status' % pid) if l.startswith('VmHWM:')][0].split()[1]
print(' '.join(str(s) for s in sorted(set(sizes))), len(sizes), peak)
)";

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class history_readers : public DaemonSession {};

TEST_F(history_readers, AHundredConcurrentReadersShareOneCopyOfTheTranscript) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  spawn();
  // About 3 MB of prompts, each a turn of its own (one sent while a turn runs would join it).
  for (std::size_t i = 0; i < 30; ++i) {
    ASSERT_EQ(post_prompt("turn " + std::to_string(i) + " " + std::string(100 * 1024, 'x')), 202);
    ASSERT_TRUE(wait_for([&] { return count_of(slurp_or_empty(log_path()), "turn_outcome_v1") == i + 1; }));
  }
  spit(dir_.path() / "readers.py", kReaders);
  const long before = rss_kib(daemon_.pid);
  const CommandResult run = run_shell("/usr/bin/python3 " + quoted(dir_.path() / "readers.py") + " " +
                                      std::to_string(daemon_.port) + " " + daemon_.token + " " +
                                      std::to_string(daemon_.pid) + " 100");
  std::istringstream fields(run.out);
  long size = 0, answers = 0, peak = 0;
  fields >> size >> answers >> peak;
  ASSERT_EQ(answers, 100) << "one body size for all readers: " << run.out;
  ASSERT_GT(size, 3'000'000) << run.out;
  // Each reader with a projection and an encoding of its own took more than a gigabyte here.
  EXPECT_LT(peak - before, 4 * size / 1024) << "peak " << peak << " KiB from " << before << " KiB; transcript "
                                            << size << " bytes";
}

}  // namespace
}  // namespace ow::e2e
