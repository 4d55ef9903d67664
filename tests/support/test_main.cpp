#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Held for the whole run, so the plug-in's global clean-up never drops
    // libcurl under the test's own control requests.
    curl_global_init(CURL_GLOBAL_ALL);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    curl_global_cleanup();
    return rc;
}
