/*
 * Hands out the HTTP/2 engine as a plain IHttpEngine, keeping its loop and nghttp2 types out of
 * callers' includes.
 */
#include "push_h2_engine.h"

#include "push_h2_engine_impl.h"

namespace Qel {
namespace Push_Server {

std::unique_ptr<IHttpEngine> MakeH2Engine(const SH2Options& stOptions, FnHttp1 fnHttp1, FnCancelHttp1 fnCancelHttp1) {
    // No loop thread runs yet: Submit returns false until Start has succeeded.
    return std::unique_ptr<IHttpEngine>(new H2::CH2Engine(stOptions, std::move(fnHttp1), std::move(fnCancelHttp1)));
}

}  // namespace Push_Server
}  // namespace Qel
