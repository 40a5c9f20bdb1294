// Fixture of the end-to-end suites that upload to S3: moto with signature checks, the fake service whose STS
// route hands out moto's temporary credentials to one sign-in, and the fault proxy in front of moto. The
// fixture starts the host (`host_`) against `proxy_`; a suite may start it against `moto_` itself.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/headless_fixture.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "support/json.hpp"

namespace tessora::test {

class HeadlessS3Fixture : public HeadlessFixture {
 protected:
  // Makes the data directory (named after `prefix`) signed in as user "u-1" of "o-1" with `token`, and
  // starts the peers; the STS route answers only that sign-in.
  void start_peers(const std::string& prefix, const std::string& token) {
    make_data_dir(prefix);
    std::ofstream(dir_ / "store-oversea.json")
        << R"({"requestToken":{"userId":"u-1","orgId":"o-1","token":")" << token << R"("}})";
    moto_ = std::make_unique<MotoPeer>();
    service_ = std::make_unique<NodePeer>(source_path("tests/peers/fake-service/server.js"));
    proxy_ = std::make_unique<NodePeer>(source_path("tests/peers/fault-proxy/server.js"),
                                        std::vector<std::string>{"--target", moto_->endpoint()});
    json::Writer w;
    w.begin_object().key("endpoint").string(moto_->endpoint());
    w.key("accessKeyId").string(moto_->user_key().access_key_id);
    w.key("secretAccessKey").string(moto_->user_key().secret_access_key);
    w.key("roleArn").string(moto_->role_arn()).key("bucket").string(moto_->bucket());
    w.key("region").string(MotoPeer::kRegion).end_object();
    service_->post_control("/__control/sts-moto", w.str());
    service_->post_control("/__control/sts",
                           std::string(R"({"expect":{"userId":"u-1","token":")") + token + "\"}}");
  }

  // Starts the host on `dir_` against the fake service and the proxy. `stall_seconds`: the host's stall limit
  // of storage requests (0: the built-in one).
  void start_host(int stall_seconds = 0) {
    std::map<std::string, std::string> env{{"TESSORA_API_BASE_URL", service_->url()},
                                           {"AWS_ENDPOINT_URL_S3", proxy_->url()},
                                           {"AWS_REGION", std::string(MotoPeer::kRegion)}};
    if (stall_seconds > 0) env["TESSORA_STORAGE_STALL_SECONDS"] = std::to_string(stall_seconds);
    host_ = std::make_unique<HeadlessHost>(dir_, env);
  }

  void TearDown() override {
    stop_host();
    proxy_.reset();
    service_.reset();
    moto_.reset();
    remove_data_dir();
  }

  std::unique_ptr<MotoPeer> moto_;
  std::unique_ptr<NodePeer> service_;
  std::unique_ptr<NodePeer> proxy_;
};

}  // namespace tessora::test
