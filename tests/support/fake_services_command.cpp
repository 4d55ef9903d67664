#include "fake_services_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qeltest {

CFakeServicesCommand::CFakeServicesCommand(const char* pQelpush) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(pQelpush), const_cast<char*>("fake-services"), nullptr};
    if (posix_spawn(&m_pid, pQelpush, &fa, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    m_out = fdopen(out[0], "r");
    if (!m_out) close(out[0]);
}

CFakeServicesCommand::~CFakeServicesCommand() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out) fclose(m_out);
}

std::vector<std::string> CFakeServicesCommand::LinesUpTo(const std::string& strLast) {
    std::vector<std::string> lines;
    char buf[8192];
    while (m_pid > 0 && m_out && fgets(buf, sizeof buf, m_out)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
        if (l.find(strLast) != std::string::npos) break;
    }
    return lines;
}

}  // namespace qeltest
