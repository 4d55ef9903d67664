// A shared library loaded at run time: dlopen and dlsym on POSIX systems,
// LoadLibrary and GetProcAddress on Windows. The only place in qelpush that
// knows the difference.
#ifndef QELPUSH_LIBRARY_LOADER_H
#define QELPUSH_LIBRARY_LOADER_H

#include <string>

namespace qelpush {

class CLibrary {
public:
    CLibrary() = default;
    ~CLibrary();
    CLibrary(const CLibrary&) = delete;
    CLibrary& operator=(const CLibrary&) = delete;

    // False with strError set (the system's reason) when it cannot be loaded.
    bool Open(const std::string& strPath, std::string& strError);
    // The exported function of that name, or null.
    void* Symbol(const char* pName) const;

private:
    void* m_handle = nullptr;
};

// File name of the plug-in on this system: libQelPushServer.so or
// QelPushServer.dll.
const char* PluginFileName();

// Folder of the running program ("." when it cannot be told).
std::string ProgramDir();
// The running program's own path ("qelpush" when it cannot be told).
std::string ProgramPath();

}  // namespace qelpush

#endif
