// `qelpush fake-services` run in the background for a test, its output
// read line by line; stopped (SIGTERM) when the object goes.
#ifndef QEL_TEST_FAKE_SERVICES_COMMAND_H
#define QEL_TEST_FAKE_SERVICES_COMMAND_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qeltest {

class CFakeServicesCommand {
public:
    explicit CFakeServicesCommand(const char* pQelpush);
    ~CFakeServicesCommand();
    CFakeServicesCommand(const CFakeServicesCommand&) = delete;
    CFakeServicesCommand& operator=(const CFakeServicesCommand&) = delete;
    // Its lines, up to and with the first that holds strLast.
    std::vector<std::string> LinesUpTo(const std::string& strLast);

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

}  // namespace qeltest

#endif
