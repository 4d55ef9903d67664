#include "worker_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qeltest {

CWorkerProcess::CWorkerProcess(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv) {
    static int s_n = 0;
    m_log = ::testing::TempDir() + "/qelpush-worker-" + std::to_string(getpid()) + "-" + std::to_string(++s_n) + ".log";
    std::vector<std::string> args = {QELPUSH_CLI, "worker"};
    args.insert(args.end(), vecArgs.begin(), vecArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const auto& e : vecEnv) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&m_pid, QELPUSH_CLI, &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
}

CWorkerProcess::~CWorkerProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    std::string out = Output();
    if (out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "the worker's log:\n" << out;
    std::remove(m_log.c_str());
}

void CWorkerProcess::Signal(int nSignal) {
    if (m_pid > 0) kill(m_pid, nSignal);
}

int CWorkerProcess::Wait(double fSeconds) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
    int status = 0;
    while (m_pid > 0) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string CWorkerProcess::Output() const {
    std::ifstream f(m_log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace qeltest
