#include "network_route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

using korvane::Engine::Sync::proxyFor;

namespace {

std::string route(const std::string& configured, const std::string& scheme,
                  const std::string& host) {
    try {
        const auto proxy = proxyFor(configured, scheme, host);
        return proxy ? proxy->user + ":" + proxy->password + "@" + proxy->address() : "direct";
    } catch (const std::invalid_argument& e) {
        return std::string("refused: ") + e.what();
    }
}

TEST(NetworkRoute, TheKeyOrTheEnvironmentChoosesTheProxyAndNoProxyExemptsHosts) {
    const char* const refused =
        "refused: network_proxy is not a proxy address of the form "
        "http://[user:password@]host:port";
    setenv("https_proxy", "http://envproxy:3128", 1);
    setenv("HTTP_PROXY", "plainproxy:8080", 1);
    setenv("no_proxy", " localhost, .store.local,chain.example:443", 1);
    struct Case {
        const char *configured, *scheme, *host, *expected;
    } cases[] = {
        {"http://u:p%40ss@keyproxy:3128", "https", "localhost", "u:p@ss@keyproxy:3128"},
        {"", "https", "monitoring.example", ":@envproxy:3128"},
        {"", "http", "monitoring.example", ":@plainproxy:8080"},
        {"", "https", "localhost", "direct"},
        {"", "https", "pos.store.local", "direct"},
        {"", "https", "storage.chain.example", "direct"},
        {"", "https", "badchain.example", ":@envproxy:3128"},
        // The password never reaches the reason.
        {"socks5://u:hunter2@proxy:1080", "https", "x", refused},
        {"http://u:hunter2@proxy:3128/path", "https", "x", refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route(c.configured, c.scheme, c.host), c.expected) << c.configured << c.host;
    }
    setenv("no_proxy", "*", 1);
    EXPECT_EQ(route("", "https", "monitoring.example"), "direct");
    for (const char* name : {"https_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
}

}  // namespace
