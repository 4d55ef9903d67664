#include "worker_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace qeltest {

CWorkerProcess::CWorkerProcess(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnv,
                               const char* pCommand) {
    static int s_n = 0;
    m_log = ::testing::TempDir() + "/qelpush-" + pCommand + "-" + std::to_string(getpid()) + "-" + std::to_string(++s_n) +
            ".log";
    std::vector<std::string> args = {QELPUSH_CLI, pCommand};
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

bool CWorkerProcess::WaitOutput(const std::string& strText, size_t nCount, double fSeconds) const {
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long>(fSeconds * 1000));
    for (;;) {
        std::string out = Output();
        size_t n = 0;
        for (size_t at = out.find(strText); at != std::string::npos; at = out.find(strText, at + 1)) ++n;
        if (n >= nCount) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

double CWorkerProcess::CpuSeconds() const {
    if (m_pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // After the name in parentheses (which may hold anything): the state is
    // field 3, utime and stime fields 14 and 15.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream in(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

std::string Text(const redisReply* p) {
    return p && (p->type == REDIS_REPLY_STRING || p->type == REDIS_REPLY_STATUS) ? std::string(p->str, p->len)
                                                                               : std::string();
}

size_t WriteToString(char* p, size_t n, size_t m, void* s) {
    static_cast<std::string*>(s)->append(p, n * m);
    return n * m;
}

}  // namespace

std::vector<std::string> RunEnqueue(const std::vector<std::string>& vecLines, const std::string& strArgs,
                                    int* pExit) {
    static int s_n = 0;
    std::string in = ::testing::TempDir() + "/qelpush-enqueue-" + std::to_string(getpid()) + "-" +
                     std::to_string(++s_n) + ".jsonl";
    {
        std::ofstream f(in);
        for (const auto& l : vecLines) f << l << '\n';
    }
    std::string cmd = std::string("'") + QELPUSH_CLI + "' enqueue " + strArgs + " < '" + in + "' 2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128];
    while (p && fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    int status = p ? pclose(p) : -1;
    if (pExit) *pExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::remove(in.c_str());
    return lines;
}

std::vector<CFields> Entries(const redisReply* r) {
    std::vector<CFields> out;
    for (size_t i = 0; r && r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        CFields f;
        f["_id"] = Text(e->element[0]);
        for (size_t j = 0; j + 1 < e->element[1]->elements; j += 2)
            f[Text(e->element[1]->element[j])] = Text(e->element[1]->element[j + 1]);
        out.push_back(f);
    }
    return out;
}

long long PendingCount(const redisReply* r) {
    return r && r->type == REDIS_REPLY_ARRAY && r->elements > 0 && r->element[0]->type == REDIS_REPLY_INTEGER
               ? r->element[0]->integer
               : -1;
}

std::string HttpGet(const std::string& strUrl) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 5L);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return body;
}

double Sample(const std::string& strText, const std::string& strName) {
    std::istringstream in(strText);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strName.size() + 1, strName + " ") == 0) return std::atof(line.c_str() + strName.size() + 1);
    return -1;
}

}  // namespace qeltest
