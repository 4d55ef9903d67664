#include "library_loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

#include <vector>

namespace qelpush {

#if defined(_WIN32)

namespace {
std::string LastErrorText() {
    DWORD code = GetLastError();
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out + " (error " + std::to_string(code) + ")";
}
}  // namespace

CLibrary::~CLibrary() {
    if (m_handle) FreeLibrary(static_cast<HMODULE>(m_handle));
}

bool CLibrary::Open(const std::string& strPath, std::string& strError) {
    // The DLLs it needs are searched for in its own folder first; that
    // search wants backslashes.
    std::string path = strPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    m_handle = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_handle) strError = "cannot load " + strPath + ": " + LastErrorText();
    return m_handle != nullptr;
}

void* CLibrary::Symbol(const char* pName) const {
    if (!m_handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), pName));
}

const char* PluginFileName() { return "QelPushServer.dll"; }

std::string ProgramPath() {
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return "qelpush";
        if (n < buf.size()) return std::string(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

std::string ProgramDir() {
    std::string path = ProgramPath();
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

#else

CLibrary::~CLibrary() {
    if (m_handle) dlclose(m_handle);
}

bool CLibrary::Open(const std::string& strPath, std::string& strError) {
    m_handle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) strError = "cannot load " + strPath + ": " + dlerror();
    return m_handle != nullptr;
}

void* CLibrary::Symbol(const char* pName) const { return m_handle ? dlsym(m_handle, pName) : nullptr; }

const char* PluginFileName() { return "libQelPushServer.so"; }

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("qelpush");
}

std::string ProgramDir() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

#endif

}  // namespace qelpush
