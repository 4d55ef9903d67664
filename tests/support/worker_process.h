// `qelpush worker ...` as a process for a test; its output in a file. Killed
// at the end; a sanitizer's report in its output fails the test.
#ifndef QEL_TEST_WORKER_PROCESS_H
#define QEL_TEST_WORKER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qeltest {

class CWorkerProcess {
public:
    // vecEnv: NAME=VALUE entries added to the test's environment.
    explicit CWorkerProcess(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv = {});
    ~CWorkerProcess();
    CWorkerProcess(const CWorkerProcess&) = delete;
    CWorkerProcess& operator=(const CWorkerProcess&) = delete;

    void Signal(int nSignal);
    // The exit code, or -1 when it did not end within fSeconds (or died by a signal).
    int Wait(double fSeconds);
    std::string Output() const;

private:
    pid_t m_pid = -1;
    std::string m_log;
};

}  // namespace qeltest

#endif
