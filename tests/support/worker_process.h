// `qelpush worker ...` as a process for a test; its output in a file. Killed
// at the end; a sanitizer's report in its output fails the test. And what the
// worker tests read back: stream entries, pending counts, /metrics samples.
#ifndef QEL_TEST_WORKER_PROCESS_H
#define QEL_TEST_WORKER_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct redisReply;

namespace qeltest {

class CWorkerProcess {
public:
    // vecEnv: NAME=VALUE entries added to the test's environment; pCommand:
    // qelpush's subcommand.
    explicit CWorkerProcess(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv = {},
                            const char* pCommand = "worker");
    ~CWorkerProcess();
    CWorkerProcess(const CWorkerProcess&) = delete;
    CWorkerProcess& operator=(const CWorkerProcess&) = delete;

    void Signal(int nSignal);
    // The exit code, or -1 when it did not end within fSeconds (or died by a signal).
    int Wait(double fSeconds);
    std::string Output() const;
    // Waits up to fSeconds until the output holds strText nCount times; whether it did.
    bool WaitOutput(const std::string& strText, size_t nCount, double fSeconds) const;
    // CPU time (user and system) the process used so far, in seconds; -1 once it ended.
    double CpuSeconds() const;

private:
    pid_t m_pid = -1;
    std::string m_log;
};

// `qelpush enqueue ARGS` (strArgs quoted for the shell) with vecLines on its
// stdin: the lines it printed (the entry IDs); its exit code in *pExit.
std::vector<std::string> RunEnqueue(const std::vector<std::string>& vecLines, const std::string& strArgs,
                                    int* pExit = nullptr);

// An entry's fields, and "_id" its ID.
using CFields = std::map<std::string, std::string>;
// The entries of an XRANGE answer.
std::vector<CFields> Entries(const redisReply* pRange);
// The count of an XPENDING summary answer; -1 when it is none.
long long PendingCount(const redisReply* pSummary);
// The body of a GET (5 s at most), "" when it failed.
std::string HttpGet(const std::string& strUrl);
// The value of the sample strName (with its labels) in a /metrics text; -1 when absent.
double Sample(const std::string& strText, const std::string& strName);

}  // namespace qeltest

#endif
