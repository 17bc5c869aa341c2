// The loopback API against the real server on 127.0.0.1, a real module and a JSON store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/files.h"
#include "pdftranslator/httpserver/auth.h"
#include "pdftranslator/httpserver/discovery.h"
#include "pdftranslator/httpserver/server.h"
#include "pdftranslator/module.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/store.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One deadline for every socket timeout and every event wait in these tests.
constexpr auto kWait = std::chrono::seconds(30);
// Copied into a std::string so that it can be joined with + to build paths.
const std::string kPrefix = kRoutePrefix;

// Writes every requested output into the job directory, or fails when told to.
class FakePipelineWorker final : public FullPipelineWorker {
 public:
  // Atomic because the runner may read it on another thread.
  std::atomic<bool> fail{false};

  core::Status CancelJob(const core::Context&, const std::string&) override { return core::Ok(); }
  core::Status Health(const core::Context&) override { return core::Ok(); }
  core::Status RunFull(const core::Context&, const FullPipelineRequest& request,
                       const ProgressCallback&) override {
    // A failing run writes no file.
    if (fail) return core::Fail(core::Error("engine exploded"));
    // Each requested kind is parsed, and an unknown kind fails the run. The file body is "%PDF-1.7
    // <kind> output\n", which for bilingual is 26 bytes.
    for (const auto& kind : request.OutputKinds) {
      auto parsed = ParseResultKind(kind);
      if (!parsed) return core::Fail(parsed.error());
      testing::WriteAll(core::JoinPath(request.JobDir, std::string(ResultFileName(*parsed))),
                        "%PDF-1.7 " + kind + " output\n");
    }
    return core::Ok();
  }
};

// A minimal server-sent-events reader on a raw socket: it decodes the chunked body and hands out
// one event block (the text between blank lines) at a time, waiting with a deadline.
class EventStreamClient {
 public:
  ~EventStreamClient() {
    // fd_ stays -1 until Open creates the socket.
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and reads the response head; returns the status code (0 on failure).
  int Open(int port, const std::string& token) {
    // If socket fails, fd_ is -1, connect then fails, and Open returns 0.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
    // A raw GET with a bearer header. It carries no Connection: close, so the server keeps the
    // stream open.
    std::string request = "GET " + kPrefix + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Authorization: Bearer " + token + "\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send counts as failure.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return 0;
    }
    auto deadline = Clock::now() + kWait;
    std::size_t end;
    // Reads until the end of the head. Bytes that arrive after it stay in raw_ as the start of the
    // chunked body.
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return 0;
    }
    head_ = raw_.substr(0, end);
    // +4 also drops the blank line that ends the head.
    raw_.erase(0, end + 4);
    int status = 0;
    // If the status line does not match, status stays 0, the failure value of Open.
    std::sscanf(head_.c_str(), "HTTP/1.1 %d", &status);
    return status;
  }

  const std::string& head() const { return head_; }

  // The next event block, or nothing when the stream ended or the deadline passed.
  std::optional<std::string> Next(Clock::duration wait = kWait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      // Event blocks end with a blank line; this reader expects LF line endings in the body.
      std::size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        return block;
      }
      // Buffered chunks are decoded first, and the socket is read only when none is complete. A
      // deadline, end of stream or read error ends the wait with nothing.
      if (!DecodeChunk() && !Fill(deadline)) return std::nullopt;
    }
  }

  // The next block that is a job event, decoded.
  std::optional<json> NextJob() {
    while (auto block = Next()) {
      // Skips pings and other event kinds; 17 is the length of "event: job\ndata: ".
      if (!block->starts_with("event: job\ndata: ")) continue;
      return json::parse(block->substr(17));
    }
    return std::nullopt;
  }

 private:
  bool Fill(Clock::time_point deadline) {
    // Remaining time in milliseconds; zero or less means the deadline has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // 0 means the server closed the connection.
    if (n <= 0) return false;
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Moves one complete chunk from raw_ to body_.
  bool DecodeChunk() {
    std::size_t line_end = raw_.find("\r\n");
    if (line_end == std::string::npos) return false;
    // The size line is hexadecimal, so "1a\r\n" announces 26 bytes.
    std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
    // The size line, its CRLF, the data and the trailing CRLF must all be buffered; otherwise more
    // bytes are read first.
    if (raw_.size() < line_end + 2 + size + 2) return false;
    body_.append(raw_, line_end + 2, size);
    raw_.erase(0, line_end + 2 + size + 2);
    // The zero-size chunk that ends the stream returns false, so Next falls back to reading the
    // socket, which then reports the close.
    return size > 0;
  }

  int fd_ = -1;
  std::string head_;
  std::string raw_;
  std::string body_;
};

// Builds a multipart/form-data body with one part per field and, when pdf is given, a part named
// file with a file name; without pdf there is no file part, which the missing-file tests rely on.
std::string Multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& pdf) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  if (pdf) {
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"paper.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" +
            *pdf + "\r\n";
  }
  // The closing delimiter is the boundary with a trailing "--".
  return body + "--" + boundary + "--\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is declared first, so it already exists when SetUp asks for the data directory.
    data_dir_ = *config::AppDataDir();
    store_ = NewJSONStore(jobs_root_.path());
    worker_ = std::make_shared<FakePipelineWorker>();
    module_ = std::make_shared<Module>(
        ModuleDeps{.store = store_,
                   .worker = worker_,
                   .credentials = [on = credentials_on_]() -> core::Result<EngineCredentials> {
                     if (!on->load()) return core::Fail(core::Error("no credentials"));
                     return EngineCredentials{"key", "http://127.0.0.1:9", "model"};
                   }});
  }

  void TearDown() override {
    // The server goes down before the module closes; any error from Close is ignored.
    if (server_) server_->Shutdown();
    if (module_) core::IgnoreError(module_->Close(), "only the assertions of the test count");
  }

  // Starts the server; `with_module` connects the module first.
  void StartServer(bool with_module = true,
                   std::chrono::milliseconds ping = std::chrono::milliseconds(15000)) {
    ServerOptions options;
    options.data_dir = data_dir_;
    options.ping_interval = ping;
    // The server always receives normalized defaults, and its log is discarded.
    options.engine_options = [] { return EngineOptions{}.Normalized(); };
    options.log = [](std::string_view) {};
    // Passing nullptr builds a server without a module, in which only health answers.
    auto server = NewServer(with_module ? module_ : nullptr, options);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start().has_value());
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // The timeouts are given in seconds.
    cli->set_read_timeout(kWait.count(), 0);
    cli->set_write_timeout(kWait.count(), 0);
    cli->set_connection_timeout(kWait.count(), 0);
    return cli;
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + server_->token()}}; }

  // Uploads a small PDF through the API; returns the answer.
  httplib::Result Upload(const std::vector<std::pair<std::string, std::string>>& fields,
                         httplib::Headers headers = {},
                         std::optional<std::string> pdf = "%PDF-1.7 source\n") {
    // Headers is a multimap, so the token is added next to any caller headers.
    for (auto& h : Auth()) headers.insert(h);
    // The boundary matches the one Multipart is given.
    return Client()->Post(kPrefix + "/jobs", headers, Multipart("XbOuNdArY", fields, pdf),
                          "multipart/form-data; boundary=XbOuNdArY");
  }

  json SubmitJob(const std::string& output_kind = "") {
    auto res =
        Upload({{"sourceLanguage", "en"}, {"targetLanguage", "zh"}, {"outputKind", output_kind}});
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  std::vector<std::string> UploadFiles() const {
    std::vector<std::string> names;
    // Uploads are staged under the data directory; if the directory is missing, nothing is left
    // behind.
    std::string dir = data_dir_ + "/tmp/uploads";
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  testing::TempHome home_;
  testing::TempDir jobs_root_;
  std::string data_dir_;
  std::shared_ptr<JSONStore> store_;
  std::shared_ptr<FakePipelineWorker> worker_;
  std::shared_ptr<std::atomic<bool>> credentials_on_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Module> module_;
  std::unique_ptr<Server> server_;
};

TEST(AuthorizeTest, RulesTable) {
  // Token of 16 characters.
  const std::string t = "0123456789abcdef";
  struct Case {
    const char* name;
    const char* remote;
    std::string authorization, access_token, token;
    AuthVerdict want;
  };
  // A non-loopback peer, a peer that is not an address and an empty peer are refused before any
  // token is compared. The scheme must be exactly "Bearer" followed by one space. access_token is
  // trimmed and wins whenever it is not blank, so a wrong access_token is not rescued by a right
  // token. A header that does not match still lets a query token decide.
  const Case cases[] = {
      {"right header from another host", "192.168.1.20", "Bearer " + t, "", "",
       AuthVerdict::kNotLoopback},
      {"right query from another host", "10.0.0.1", "", t, "", AuthVerdict::kNotLoopback},
      {"peer that is not an address", "localhost", "Bearer " + t, "", "",
       AuthVerdict::kNotLoopback},
      {"empty peer", "", "Bearer " + t, "", "", AuthVerdict::kNotLoopback},
      {"bearer header", "127.0.0.1", "Bearer " + t, "", "", AuthVerdict::kAllowed},
      {"other loopback address", "127.0.0.2", "Bearer " + t, "", "", AuthVerdict::kAllowed},
      {"ipv6 loopback", "::1", "Bearer " + t, "", "", AuthVerdict::kAllowed},
      {"ipv4-mapped loopback", "::ffff:127.0.0.1", "Bearer " + t, "", "", AuthVerdict::kAllowed},
      {"no token", "127.0.0.1", "", "", "", AuthVerdict::kUnauthorized},
      {"lower-case scheme", "127.0.0.1", "bearer " + t, "", "", AuthVerdict::kUnauthorized},
      {"lower-case scheme, token in query", "127.0.0.1", "bearer " + t, "", t,
       AuthVerdict::kAllowed},
      {"two spaces after the scheme", "127.0.0.1", "Bearer  " + t, "", "",
       AuthVerdict::kUnauthorized},
      {"header token with a suffix", "127.0.0.1", "Bearer " + t + "0", "", "",
       AuthVerdict::kUnauthorized},
      {"wrong header", "127.0.0.1", "Bearer nope", "", "", AuthVerdict::kUnauthorized},
      {"access_token", "127.0.0.1", "", t, "", AuthVerdict::kAllowed},
      {"access_token with blanks", "127.0.0.1", "", "  " + t + "\t", "", AuthVerdict::kAllowed},
      {"token when access_token is empty", "127.0.0.1", "", "", t, AuthVerdict::kAllowed},
      {"token when access_token is blank", "127.0.0.1", "", "   ", t, AuthVerdict::kAllowed},
      {"wrong access_token, right token", "127.0.0.1", "", "wrong", t, AuthVerdict::kUnauthorized},
      {"prefix of the token", "127.0.0.1", "", t.substr(0, 8), "", AuthVerdict::kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Authorize({c.remote, c.authorization, c.access_token, c.token}, t), c.want);
  }
  // An empty expected token never authorizes, not even an empty bearer value.
  EXPECT_EQ(Authorize({"127.0.0.1", "Bearer ", "", ""}, ""), AuthVerdict::kUnauthorized);
}

TEST_F(HttpServerTest, AuthorizationOverHttp) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string t = server_->token();
  struct Case {
    const char* name;
    std::string target;
    std::string authorization;
    int want;
  };
  const Case cases[] = {
      {"health without token", "/health", "", 401},
      {"jobs without token", "/jobs", "", 401},
      {"bearer header", "/health", "Bearer " + t, 200},
      {"lower-case bearer", "/jobs", "bearer " + t, 401},
      {"lower-case bearer with query token", "/jobs?token=" + t, "bearer " + t, 200},
      {"token with empty access_token", "/jobs?access_token=&token=" + t, "", 200},
      {"wrong access_token with right token", "/jobs?access_token=x&token=" + t, "", 401},
      {"access_token", "/jobs?access_token=" + t, "", 200},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto res = cli->Get(kPrefix + c.target, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.want == 401) {
      // Every refusal has the same JSON body.
      EXPECT_EQ(json::parse(res->body), json({{"error", "unauthorized"}}));
    }
  }
}

TEST_F(HttpServerTest, WithoutModuleOnlyHealthAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartServer(/*with_module=*/false));
  auto cli = Client();
  auto health = cli->Get(kPrefix + "/health", Auth());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Health answers without a module and reports workerReady false.
  EXPECT_EQ(health->body, R"({"status":"ok","workerReady":false,"authReady":true})");
  for (const char* target : {"/jobs", "/jobs/x", "/events", "/jobs/x/files/translated"}) {
    SCOPED_TRACE(target);
    auto res = cli->Get(kPrefix + target, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(json::parse(res->body), json({{"error", "PDF translator is not ready"}}));
  }
  auto upload = Upload({});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 503);

  // Setting a module on the running server makes its other routes answer, with no restart.
  server_->SetPDFModule(module_);
  auto list = cli->Get(kPrefix + "/jobs", Auth());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body, "[]");
}

TEST_F(HttpServerTest, HealthReportsRuntimeStatusAndChecksCredentialsPerRequest) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto credentials_missing = std::make_shared<std::atomic<bool>>(true);
  // The check runs on each request, so flipping the flag changes the next answer.
  server_->SetRuntimeStatus(true, [credentials_missing]() -> core::Status {
    if (*credentials_missing) return core::Fail(core::Error("auth_required: no key"));
    return core::Ok();
  });
  auto cli = Client();
  auto res = cli->Get(kPrefix + "/health", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"ok","workerReady":true,"authReady":false})");

  // The failing check also refuses uploads, before anything is stored.
  auto upload = Upload({{"outputKind", "both"}});
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 401);
  // The error code matches the text before the colon in the check's error.
  EXPECT_EQ(upload->body, R"({"error":"auth_required: no key","code":"auth_required"})");
  // The upload is refused before anything is staged or stored.
  EXPECT_TRUE(UploadFiles().empty());
  EXPECT_TRUE(module_->List(core::Context::Background())->empty());

  *credentials_missing = false;
  res = cli->Get(kPrefix + "/health", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"status":"ok","workerReady":true,"authReady":true})");
}

TEST_F(HttpServerTest, UploadChoosesOutputKindsAndKeepsTheRequestFields) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    std::optional<std::string> output_kind;
    std::vector<std::string> want;
  };
  // Output kinds are trimmed and case-insensitive. "both" gives both kinds; a missing, empty or
  // unknown value gives translated.
  const Case cases[] = {
      {"BOTH", "BOTH", {"translated", "bilingual"}},
      {"missing", std::nullopt, {"translated"}},
      {"empty", "", {"translated"}},
      {"bilingual with blanks", " Bilingual ", {"bilingual"}},
      {"unknown", "pdf", {"translated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> fields = {{"sourceLanguage", " en "},
                                                               {"targetLanguage", "zh-CN"}};
    if (c.output_kind) fields.emplace_back("outputKind", *c.output_kind);
    // The request ID header is trimmed to "req-7", and the languages are trimmed too.
    auto res = Upload(fields, {{"X-Velmdoc-Request-ID", "  req-7 "}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json job = json::parse(res->body);
    EXPECT_EQ(job["outputKinds"], json(c.want));
    EXPECT_EQ(job["sourceLanguage"], "en");
    EXPECT_EQ(job["targetLanguage"], "zh-CN");
    EXPECT_EQ(job["clientRequestId"], "req-7");
    EXPECT_EQ(job["status"], "queued");
    std::string source = core::BaseName(job["sourcePath"].get<std::string>());
    // The stored source path keeps the staged name, upload-*.pdf.
    EXPECT_TRUE(source.starts_with("upload-") && source.ends_with(".pdf")) << source;
    // The job keeps its own copy; the upload itself is gone.
    auto dir = store_->JobDir(core::Context::Background(), job["id"]);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(testing::ReadAll(core::JoinPath(*dir, "source.pdf")), "%PDF-1.7 source\n");
    EXPECT_TRUE(UploadFiles().empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat((data_dir_ + "/tmp/uploads").c_str(), &st), 0);
  // The staging directory is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Streams a multipart upload whose document has `size` bytes, never holding it in memory.
httplib::Result StreamUpload(httplib::Client& cli, const std::string& token, std::int64_t size) {
  const std::string head =
      "--B0undary\r\nContent-Disposition: form-data; name=\"outputKind\"\r\n\r\nboth\r\n"
      "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--B0undary--\r\n";
  // A 64 KiB piece: "%PDF-" plus 65531 filler bytes. Every piece starts with "%PDF-", which only
  // matters for the first.
  const std::string filler = "%PDF-" + std::string((64 << 10) - 5, 'x');
  // The total length is declared up front as Content-Length.
  const std::int64_t total =
      static_cast<std::int64_t>(head.size()) + size + static_cast<std::int64_t>(tail.size());
  // cpp-httplib calls this with the current offset. It writes the rest of the head, then filler
  // pieces trimmed at body_end, then the rest of the tail. The reference captures are used only
  // during the synchronous Post.
  auto provider = [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
    auto at = static_cast<std::int64_t>(offset);
    const std::int64_t body_end = static_cast<std::int64_t>(head.size()) + size;
    if (at < static_cast<std::int64_t>(head.size()))
      return sink.write(head.data() + at, head.size() - at);
    if (at < body_end) {
      auto n = std::min<std::int64_t>(body_end - at, static_cast<std::int64_t>(filler.size()));
      return sink.write(filler.data(), static_cast<std::size_t>(n));
    }
    return sink.write(tail.data() + (at - body_end), tail.size() - (at - body_end));
  };
  return cli.Post(kPrefix + "/jobs", {{"Authorization", "Bearer " + token}},
                  static_cast<std::size_t>(total), provider,
                  "multipart/form-data; boundary=B0undary");
}

TEST_F(HttpServerTest, UploadOf256MiBIsAcceptedAndOneByteMoreIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // 256 MiB, which is 268435456 bytes.
  constexpr std::int64_t kLimit = 256LL << 20;
  auto cli = Client();
  // Longer timeouts to move 256 MiB.
  cli->set_read_timeout(600, 0);
  cli->set_write_timeout(600, 0);

  auto exact = StreamUpload(*cli, server_->token(), kLimit);
  ASSERT_TRUE(exact) << httplib::to_string(exact.error());
  ASSERT_EQ(exact->status, 200) << exact->body;
  json job = json::parse(exact->body);
  auto dir = store_->JobDir(core::Context::Background(), job["id"]);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(std::filesystem::file_size(core::JoinPath(*dir, "source.pdf")),
            static_cast<std::uintmax_t>(kLimit));
  EXPECT_EQ(job["outputKinds"], json({"translated", "bilingual"}));

  auto over = StreamUpload(*cli, server_->token(), kLimit + 1);
  ASSERT_TRUE(over) << httplib::to_string(over.error());
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(json::parse(over->body), json({{"error", "PDF upload too large"}}));
  EXPECT_TRUE(UploadFiles().empty());
  // Only the upload at the exact limit was stored.
  EXPECT_EQ(module_->List(core::Context::Background())->size(), 1u);

  // A declared length far over the cap is answered from the head; no byte is sent.
  std::string huge = testing::Exchange(server_->port(),
                                       "POST " + kPrefix + "/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                           "Authorization: Bearer " + server_->token() +
                                           "\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                                           "Content-Length: 314572800\r\n\r\n");
  // A Content-Length of 300 MiB with no body is refused with 413 from the head alone.
  EXPECT_EQ(testing::StatusOf(huge), 413) << huge;
}

TEST_F(HttpServerTest, UploadWithoutAFilePartIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto no_file = Upload({{"outputKind", "both"}}, {}, std::nullopt);
  ASSERT_TRUE(no_file);
  EXPECT_EQ(no_file->status, 400);
  EXPECT_EQ(json::parse(no_file->body), json({{"error", "missing PDF 'file' part"}}));

  // A "file" field without a file name is a plain value, not a document.
  auto plain_value = Upload({{"file", "%PDF"}}, {}, std::nullopt);
  ASSERT_TRUE(plain_value);
  EXPECT_EQ(plain_value->status, 400);

  auto not_multipart = Client()->Post(kPrefix + "/jobs", Auth(), "%PDF", "application/pdf");
  ASSERT_TRUE(not_multipart);
  EXPECT_EQ(not_multipart->status, 400);
  EXPECT_EQ(json::parse(not_multipart->body), json({{"error", "missing PDF 'file' part"}}));

  // Nothing that cannot be a PDF is queued.
  for (const auto& [document, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "PDF upload is empty"},
           {"%PD", "upload is not a PDF file"},
           {"<html>%PDF-1.7", "upload is not a PDF file"}}) {
    SCOPED_TRACE(document);
    auto res = Upload({{"outputKind", "both"}}, {}, document);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), json({{"error", error}}));
  }
  EXPECT_TRUE(UploadFiles().empty());
  EXPECT_TRUE(module_->List(core::Context::Background())->empty());
}

// Waits until the module publishes job `id` with `status`.
bool WaitForStatus(Subscription& sub, const std::string& id, std::string_view status) {
  auto deadline = Clock::now() + kWait;
  // PopUntil returns nothing once the deadline passes, which ends the loop with false.
  while (auto job = sub.events->PopUntil(deadline)) {
    if (job->ID() == id && StatusName(job->Status) == status) return true;
  }
  return false;
}

TEST_F(HttpServerTest, ResultFilesByKind) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Credentials must be available before the module can run a job.
  credentials_on_->store(true);
  // Subscribing before Start means no status change of the job can be missed.
  Subscription sub = module_->Subscribe(64);
  ASSERT_TRUE(module_->Start(core::Context::Background()).has_value());
  // Only bilingual is requested, so translated is never produced.
  std::string both = SubmitJob("bilingual")["id"];
  ASSERT_TRUE(WaitForStatus(sub, both, "completed"));

  auto cli = Client();
  const std::string base = kPrefix + "/jobs/" + both + "/files/";
  struct Case {
    const char* kind;
    int want;
  };
  // The kind is case-insensitive; an unknown kind gives 400, and a kind that was not produced
  // gives 404.
  for (const Case& c : {Case{"BILINGUAL", 200}, Case{"bilingual", 200}, Case{"pdf", 400},
                        Case{"translated", 404}}) {
    SCOPED_TRACE(c.kind);
    auto res = cli->Get(base + c.kind, Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(res->body, "%PDF-1.7 bilingual output\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    }
    if (c.want == 400) {
      EXPECT_EQ(json::parse(res->body), json({{"error", "unknown result kind"}}));
    }
    if (c.want == 404) {
      EXPECT_EQ(json::parse(res->body), json({{"error", "result not available"}}));
    }
  }

  auto range = cli->Get(base + "bilingual",
                        {{"Authorization", "Bearer " + server_->token()}, {"Range", "bytes=1-3"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "PDF");
  // 26 is the size of the bilingual file written by FakePipelineWorker.
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 1-3/26");

  auto full = cli->Get(base + "bilingual", Auth());
  ASSERT_TRUE(full);
  // The Last-Modified of the full answer, sent back as If-Modified-Since, yields 304 with an empty
  // body.
  auto not_modified = cli->Get(base + "bilingual",
                               {{"Authorization", "Bearer " + server_->token()},
                                {"If-Modified-Since", full->get_header_value("Last-Modified")}});
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_TRUE(not_modified->body.empty());
  sub.unsubscribe();
}

TEST_F(HttpServerTest, JobOperationsAnswerWithTheirStatus) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string id = SubmitJob()["id"];
  auto cli = Client();
  auto post = [&](const std::string& op) {
    auto res = cli->Post(kPrefix + "/jobs/" + id + "/" + op, Auth(), "", "text/plain");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  // A second cancel gives the same answer. The retry then refuses because the job is cancelled by
  // that point.
  EXPECT_EQ(post("cancel"), std::make_pair(200, std::string(R"({"status":"cancelling"})")));
  EXPECT_EQ(post("cancel"), std::make_pair(200, std::string(R"({"status":"cancelling"})")));
  auto retry = post("retry");
  EXPECT_EQ(retry.first, 400);
  EXPECT_EQ(json::parse(retry.second)["error"],
            "pdftranslator: operation is not allowed for this job: cannot queue cancelled job");
  // Resume puts the cancelled job back in the queue, as the GET below confirms.
  EXPECT_EQ(post("resume"), std::make_pair(200, std::string(R"({"status":"queued"})")));

  auto got = cli->Get(kPrefix + "/jobs/" + id, Auth());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(json::parse(got->body)["status"], "queued");

  auto del = cli->Delete(kPrefix + "/jobs/" + id, Auth());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, R"({"status":"deleted"})");
  // A deleted job and one that never existed get the same 404.
  for (const std::string& target : std::vector<std::string>{"/jobs/" + id, "/jobs/no-such-job"}) {
    auto gone = cli->Get(kPrefix + target, Auth());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(json::parse(gone->body), json({{"error", "job not found"}}));
  }
  auto del_again = cli->Delete(kPrefix + "/jobs/" + id, Auth());
  ASSERT_TRUE(del_again);
  EXPECT_EQ(del_again->status, 404);
  auto cancel_unknown = cli->Post(kPrefix + "/jobs/no-such-job/cancel", Auth(), "", "text/plain");
  ASSERT_TRUE(cancel_unknown);
  EXPECT_EQ(cancel_unknown->status, 404);
  EXPECT_EQ(json::parse(cancel_unknown->body), json({{"error", "job not found"}}));
}

TEST_F(HttpServerTest, ListAnswersTheJobsInTheirJSONForm) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  json first = SubmitJob();
  json second = SubmitJob("both");
  auto res = Client()->Get(kPrefix + "/jobs", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json jobs = json::parse(res->body);
  ASSERT_EQ(jobs.size(), 2u);
  // The list keeps submission order.
  EXPECT_EQ(jobs[0]["id"], first["id"]);
  EXPECT_EQ(jobs[1]["id"], second["id"]);
  // The stored form, keys in their fixed order.
  auto stored = module_->Get(core::Context::Background(), second["id"]);
  ASSERT_TRUE(stored.has_value());
  // The list contains each job exactly as EncodeJob writes it.
  EXPECT_NE(res->body.find(EncodeJob(*stored)), std::string::npos);
}

TEST_F(HttpServerTest, EventStreamSendsExistingJobsThenLiveOnes) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string a = SubmitJob()["id"];
  std::string b = SubmitJob()["id"];

  EventStreamClient stream;
  ASSERT_EQ(stream.Open(server_->port(), server_->token()), 200);
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.head().find("Cache-Control: no-cache"), std::string::npos);
  // Existing jobs arrive first, in submission order.
  auto first = stream.NextJob();
  auto second = stream.NextJob();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], a);
  EXPECT_EQ((*second)["id"], b);

  // The existing jobs arrived, so the subscription is in place: changes come live.
  std::string c = SubmitJob()["id"];
  auto live = stream.NextJob();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["id"], c);
  EXPECT_EQ((*live)["status"], "queued");
  ASSERT_EQ(Client()->Post(kPrefix + "/jobs/" + a + "/cancel", Auth(), "", "text/plain")->status,
            200);
  // A cancel produces two events, cancelling and then cancelled.
  auto cancelling = stream.NextJob();
  auto cancelled = stream.NextJob();
  ASSERT_TRUE(cancelling && cancelled);
  EXPECT_EQ((*cancelling)["status"], "cancelling");
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  EXPECT_EQ((*cancelled)["id"], a);
}

TEST_F(HttpServerTest, EventStreamPingsWhileIdleAndEndsOnShutdown) {
  // With a 20 ms ping interval and no jobs, the first block is a ping comment.
  ASSERT_NO_FATAL_FAILURE(StartServer(true, std::chrono::milliseconds(20)));
  EventStreamClient stream;
  ASSERT_EQ(stream.Open(server_->port(), server_->token()), 200);
  auto block = stream.Next();
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, ": ping");
  server_->Shutdown();
  // The stream ends instead of holding Shutdown or the client forever.
  while (auto more = stream.Next()) EXPECT_EQ(*more, ": ping");
}

TEST_F(HttpServerTest, EveryRouteAnswersWhile64EventStreamsAreOpen) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Each stream's first event is this job.
  std::string id = SubmitJob()["id"];
  std::vector<std::unique_ptr<EventStreamClient>> streams;
  // Sixty-four streams stay open together, each one holding a server worker.
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    auto stream = std::make_unique<EventStreamClient>();
    ASSERT_EQ(stream->Open(server_->port(), server_->token()), 200);
    // Its first event proves the stream is being served (and holds its worker).
    auto job = stream->NextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["id"], id);
    streams.push_back(std::move(stream));
  }
  auto cli = Client();
  auto health = cli->Get(kPrefix + "/health", Auth());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto list = cli->Get(kPrefix + "/jobs", Auth());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  auto get = cli->Get(kPrefix + "/jobs/" + id, Auth());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  std::string second = SubmitJob()["id"];
  auto cancel = cli->Post(kPrefix + "/jobs/" + second + "/cancel", Auth(), "", "text/plain");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  auto file = cli->Get(kPrefix + "/jobs/" + id + "/files/translated", Auth());
  ASSERT_TRUE(file);
  // No result was produced, so the file answers 404.
  EXPECT_EQ(file->status, 404);
  // And every stream still gets the live events.
  for (auto& stream : streams) {
    auto job = stream->NextJob();
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["id"], second);
  }
}

TEST_F(HttpServerTest, TokenAndDiscoveryFiles) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string token_path = data_dir_ + "/pdfmathtranslate-token";
  const std::string discovery_path = data_dir_ + "/pdfmathtranslate-connection.json";
  // Both files are readable and writable only by their owner.
  for (const auto& path : {token_path, discovery_path}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string token = server_->token();
  EXPECT_EQ(token.size(), 64u);
  // The token is 64 lowercase hexadecimal characters.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(token_path), token);
  // The discovery file is compact JSON in this key order, ending in a newline.
  EXPECT_EQ(testing::ReadAll(discovery_path),
            R"({"port":)" + std::to_string(server_->port()) + R"(,"token":")" + token +
                R"(","protocolVersion":1,"pid":)" + std::to_string(::getpid()) + "}\n");

  // A later start reuses the token, trimmed; a blank file gets a new one.
  testing::WriteAll(token_path, "  " + token + "\n");
  ServerOptions options;
  options.data_dir = data_dir_;
  // NewServer reads the token file without Start being called; a blank file gets a new token,
  // which is written back.
  auto again = NewServer(nullptr, options);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->token(), token);
  testing::WriteAll(token_path, " \n");
  auto fresh = NewServer(nullptr, options);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)->token().size(), 64u);
  EXPECT_NE((*fresh)->token(), token);
  EXPECT_EQ(testing::ReadAll(token_path), (*fresh)->token());

  server_->Shutdown();
  // Shutdown removes this server's discovery file.
  EXPECT_FALSE(core::Exists(discovery_path));
}

TEST_F(HttpServerTest, ShutdownLeavesAnotherInstancesDiscoveryFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string path = *DiscoveryPath(data_dir_);
  const long me = ::getpid();
  const std::string own = server_->token();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool removed;
  };
  auto record = [](long pid, const std::string& token) {
    // The port 4242 plays no part; only the pid and the token decide.
    return EncodeDiscovery({4242, token, 1, pid});
  };
  // The file is removed when it is missing, unparseable, has pid 0, or names this process with the
  // same token. It is kept when another pid or another token owns it; me plus 100000 is taken to
  // be a different process.
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"not JSON", "{broken", true},
      {"another process", record(me + 100000, own), false},
      {"this process, other token", record(me, "someone-else"), false},
      {"this process, own token", record(me, own), true},
      {"no process id", record(0, "x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) testing::WriteAll(path, *c.content);
    // Removal reports success even when there is nothing to remove.
    EXPECT_TRUE(RemoveDiscovery(data_dir_, own).has_value());
    EXPECT_EQ(core::Exists(path), !c.removed);
    ::unlink(path.c_str());
  }

  // The whole shutdown path: another instance took the file over meanwhile.
  const std::string other = record(me + 100000, "other-token");
  testing::WriteAll(path, other);
  // Shutdown leaves alone a file that names another process.
  server_->Shutdown();
  EXPECT_EQ(testing::ReadAll(path), other);
}

}  // namespace
}  // namespace velmdoc::pdftranslator::httpserver
