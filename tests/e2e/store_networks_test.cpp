// The Agent on the networks of real stores, through the real binary against the simulators:
// its traffic through an authenticating proxy, services whose certificates a private authority
// signed, and a clock hours off the services' own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent_process.h"
#include "camera_simulator.h"
#include "http_client.h"
#include "monitoring_simulator.h"
#include "s3_sim_process.h"
#include "temp_dir.h"
#include "test_certificates.h"
#include "tinyproxy_process.h"

using namespace korvane::Testing;
using namespace std::chrono_literals;
using korvane::CameraSim::CameraSimulator;
using korvane::MonitoringSim::MonitoringSimulator;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr auto kDeadline = 30s;
const std::string kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class StoreNetworksTest : public ::testing::Test {
  protected:
    StoreNetworksTest()
        : camera_([] {
              CameraSimulator::Options quick;
              quick.jobStepMs = 40;
              return quick;
          }()) {}

    void TearDown() override {
        stopAgent();
        if (monitoring_) monitoring_->stop();
        camera_.stop();
    }

    // The camera and both services; with certificates, both services serve TLS with them.
    void startServices(MonitoringSimulator::Options options = {},
                       const TestCertificates* tls = nullptr) {
        std::optional<S3SimProcess::Tls> storeTls;
        if (tls) {
            options.certificateFile = tls->certificateFile;
            options.privateKeyFile = tls->privateKeyFile;
            storeTls = {tls->certificateFile, tls->privateKeyFile, tls->caFile};
        }
        camera_.start();
        monitoring_ = std::make_unique<MonitoringSimulator>(options);
        monitoring_->start();
        s3_ = std::make_unique<S3SimProcess>(KORVANE_S3_SIM_SCRIPT, s3Dir_.path().string(),
                                             S3SimProcess::Credentials{}, storeTls);
    }

    boost::json::object configuration() const {
        const auto& s3 = s3_->credentials();
        const std::string base = monitoring_->baseUrl();
        return {{"device_ip", "127.0.0.1"},
                {"device_port", std::to_string(camera_.port())},
                {"monitoring_service_address", base.substr(0, base.rfind(':'))},
                {"monitoring_service_port", std::to_string(monitoring_->port())},
                {"korvane_monitoring_client_secret", "sim-secret"},
                {"korvane_monitoring_device_id", "D1"},
                {"monitoring_getting_tasks", true},
                {"monitoring_backoff_max_s", 2},
                {"recognition_image_sending_enable", true},
                {"file_storage_service_address", s3_->endpoint()},
                {"file_storage_service_bucket", s3.bucket},
                {"file_storage_service_login", s3.accessKey},
                {"file_storage_service_password", s3.secretKey}};
    }

    // Starts the binary with configuration() and these settings over it in its config.json.
    void startAgent(const boost::json::object& settings = {},
                    const std::vector<std::string>& environment = {}) {
        auto config = configuration();
        for (const auto& [key, value] : settings) config[key] = value;
        agent_ = launchAgent(KORVANE_AGENT_BINARY, home_.path().string(), &config, environment,
                             output_.path().string());
        ASSERT_TRUE(waitUntil(agentAnswers, 15s)) << agent_->stderrText();
    }

    void stopAgent() { stopAgentProcess(agent_); }

    std::string agentLog() const { return agentLogText(home_.path().string()); }

    // One weighing confirmed by the cashier; returns its session id once its picture is saved.
    std::string weigh() {
        const std::string sid = confirmWeighing();
        const auto picture = home_.path() / "Documents/KORVANE/PellixAgent/images" / (sid + ".jpg");
        EXPECT_TRUE(waitUntil(
            [&] { return std::filesystem::exists(picture) || !delivered(sid).is_null(); }, 5s));
        return sid;
    }

    // The message that delivered the recognition of sid; null while none has.
    boost::json::value delivered(const std::string& sid) const {
        for (const auto& message : monitoring_->recognitions()) {
            if (message.status == 200 &&
                message.body.at("recognition_session").as_string() == sid) {
                return message.body;
            }
        }
        return nullptr;
    }

    void expectDeliveredWithImage(const std::string& sid) {
        ASSERT_TRUE(waitUntil([&] { return !delivered(sid).is_null(); }, kDeadline)) << sid;
        expectStored(std::string(delivered(sid).at("recognition_image_url").as_string()));
    }

    // The store holds the object that a URL the Agent reported names.
    void expectStored(const std::string& url) const {
        const std::string prefix = s3_->endpoint() + "/" + s3_->credentials().bucket + "/";
        ASSERT_THAT(url, StartsWith(prefix));
        EXPECT_TRUE(s3_->objects().contains(url.substr(prefix.size()))) << url;
    }

    TempDir home_;
    TempDir output_;
    TempDir s3Dir_;
    CameraSimulator camera_;
    std::unique_ptr<MonitoringSimulator> monitoring_;
    std::unique_ptr<S3SimProcess> s3_;
    std::unique_ptr<ChildProcess> agent_;
};

TEST_F(StoreNetworksTest, EveryServiceRequestGoesThroughTheConfiguredOrTheEnvironmentsProxy) {
    startServices();
    TempDir proxyDir;
    TinyproxyProcess proxy(proxyDir.path().string(), "store", "s3cret");
    const std::string proxyUrl = "http://store:s3cret@127.0.0.1:" + std::to_string(proxy.port());
    startAgent({{"network_proxy", proxyUrl}});
    const std::vector<std::string> sids{weigh(), weigh()};
    for (const auto& sid : sids) expectDeliveredWithImage(sid);
    const auto config = httpRequest(kAgentPort, "POST", "/api/agent/get_config",
                                    R"({"keys":["network_proxy"]})", "application/json");
    EXPECT_EQ(boost::json::parse(config.body).at("data").at("network_proxy"),
              boost::json::value("***"));

    // Without the key the environment decides, by the scheme of each service's address.
    stopAgent();
    startAgent({{"network_proxy", ""}},
               {"http_proxy=" + proxyUrl, "https_proxy=http://127.0.0.1:9"});
    expectDeliveredWithImage(weigh());
    stopAgent();

    // tinyproxy forwarded each request the service saw, and every image the store holds.
    EXPECT_EQ(proxy.requestsTo(monitoring_->port()), monitoring_->requests().size());
    EXPECT_GE(monitoring_->tokenRequests().size(), 2u);
    const auto objects = s3_->objects();
    EXPECT_EQ(objects.size(), 3u);
    const std::string forwarded = proxy.log();
    const std::string put = "PUT " + s3_->endpoint() + "/" + s3_->credentials().bucket + "/";
    for (const auto& [key, size] : objects) {
        EXPECT_TRUE(forwarded.find(put + key + " ") != std::string::npos) << "direct: " << key;
    }
    EXPECT_EQ(proxy.requestsTo(camera_.port()), 0u) << "the camera is on the local network";
    EXPECT_THAT(agentLog(), Not(HasSubstr("s3cret")));
}

TEST_F(StoreNetworksTest, ServicesSignedByAPrivateAuthorityAreTrustedOnlyOnceItIsConfigured) {
    TempDir certificatesDir;
    const auto tls = makeTestCertificates(certificatesDir.path().string());
    startServices({}, &tls);
    startAgent();
    const std::string sid = weigh();
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(monitoring_->tokenRequests().empty()) << "no request may pass an unverified peer";
    EXPECT_TRUE(s3_->objects().empty());
    const std::regex why(
        "monitoring service[^\n]*unable to get local issuer certificate|"
        "unable to get local issuer certificate[^\n]*monitoring service");
    EXPECT_TRUE(std::regex_search(agentLog(), why)) << agentLog();

    stopAgent();
    startAgent({{"tls_ca_file", tls.caFile}});
    expectDeliveredWithImage(sid);
}

TEST_F(StoreNetworksTest, AClockHoursOffStillSignsUploadsAndRenewsTokensOnTime) {
    ASSERT_TRUE(std::filesystem::exists(kFaketime));
    MonitoringSimulator::Options shortTokens;
    shortTokens.expiresIn = 80;
    startServices(shortTokens);
    const std::regex notice("Clock differs from the monitoring service by");
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string sanitizerOptions = inherited ? std::string(inherited) + ":" : "";
    std::ptrdiff_t runs = 0;
    for (const std::string offset : {"+2h", "-2h"}) {
        SCOPED_TRACE("clock " + offset);
        monitoring_->clearRecords();
        const auto skewRefusals = s3_->stat("skewRefusals");
        const auto stretchEnd = std::chrono::steady_clock::now() + 45s;
        startAgent({}, {"LD_PRELOAD=" + kFaketime, "FAKETIME=" + offset, "DONT_FAKE_MONOTONIC=1",
                        // A sanitized build's runtime accepts the preload only when told.
                        "ASAN_OPTIONS=" + sanitizerOptions + "verify_asan_link_order=0"});
        expectDeliveredWithImage(weigh());
        monitoring_->queueTask({"", "download_log_file", boost::json::object{}});
        ASSERT_TRUE(waitUntil([&] { return !monitoring_->taskAnswers().empty(); }, kDeadline));
        const auto answer = monitoring_->taskAnswers().front();
        ASSERT_EQ(answer.action, "confirm") << boost::json::serialize(answer.body);
        expectStored(std::string(answer.body.at("url").as_string()));
        std::this_thread::sleep_until(stretchEnd);
        stopAgent();

        // Tokens of 80 s, renewed a minute before they lapse, over 45 s: on time, not on
        // every pass.
        EXPECT_GE(monitoring_->tokenRequests().size(), 2u);
        EXPECT_LE(monitoring_->tokenRequests().size(), 6u);
        const auto lapsed = std::ranges::count_if(monitoring_->requests(), [](const auto& r) {
            return r.route != korvane::MonitoringSim::Routes::kToken && !r.tokenValid;
        });
        EXPECT_EQ(lapsed, 0) << "requests sent with an expired token";
        EXPECT_LE(s3_->stat("skewRefusals") - skewRefusals, 1) << "the offset is learnt once";
        EXPECT_EQ(s3_->stat("rejectedSignatures"), 0);
        const std::string log = agentLog();
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), notice),
                                std::sregex_iterator()),
                  ++runs);
    }
}

}  // namespace
