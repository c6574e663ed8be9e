// The fake_tramet binary, started on a temporary socket and spoken to over raw connections.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

// A running fake_tramet process; stopped with SIGTERM when the object goes.
class FakeServer {
 public:
  // Starts the binary with `args` and DROVIK_SOCKET_DIR set to `socket_dir` (when not empty),
  // and waits for its "listening" line.
  explicit FakeServer(std::vector<std::string> args, std::string socket_dir = "") {
    int out[2];
    // When the pipe cannot be made, no process is started: `pid_` stays -1 and first_line() is
    // empty, which a test sees when it compares that line.
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // Set after the fork, so the environment of the test process stays as it was.
      if (!socket_dir.empty()) setenv("DROVIK_SOCKET_DIR", socket_dir.c_str(), 1);
      // execv wants an array of char pointers that ends with a null pointer. The pointers lead
      // into `args`, which lives until the constructor returns.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(FAKE_TRAMET_BINARY));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(FAKE_TRAMET_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
      // from the test process, which would otherwise run or appear twice.
      _exit(127);
    }
    // The parent has to give up its copy of the writing end. Otherwise the read below would wait
    // forever when the child exits without printing a line.
    close(out[1]);
    stdout_ = out[0];
    // Read one byte at a time, so nothing after the newline is taken from the pipe. The
    // constructor blocks until the line is complete or the child closes its output, so a test can
    // connect once it has seen the expected line.
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    first_line_ = line;
  }

  ~FakeServer() {
    // The check on `pid_` matters: kill with -1 would signal every process this user may signal.
    // After an explicit stop() the child has been reaped, and its number may belong to another
    // process.
    if (pid_ > 0 && !stopped_) stop();
    if (stdout_ >= 0) close(stdout_);
  }

  // A copy would stop the same process and close the same descriptor a second time.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& first_line() const { return first_line_; }

  // Sends SIGTERM and returns the exit status, or -1 when the process did not exit normally.
  int stop() {
    stopped_ = true;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is gone, so whatever it cleans up on SIGTERM is done when stop()
    // returns.
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool stopped_ = false;
  std::string first_line_;
};

std::string make_temp_dir() {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array. The
  // result points into it and is copied into a string before the array goes away.
  char templ[] = "/tmp/fake_tramet_test.XXXXXX";
  const char* dir = mkdtemp(templ);
  return dir == nullptr ? std::string() : std::string(dir);
}

// Connects to `path`, writes `request`, half-closes and returns every byte until the server
// closes. A server that keeps the connection alive sees the half-close as the end.
std::string round_trip(const std::string& path, std::string_view request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed above and the copy leaves the last byte alone, so the path ends in a
  // NUL; a longer path is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    // This is not an HTTP answer, so parse_responses reports an error for it and the test fails
    // there.
    return "connect failed";
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the data, so the loop goes on from the count sent so far.
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the whole test
    // program.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send is not the end of the exchange: a server may refuse a request before it has
    // read all of it, and its answer is still collected below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the server closed the connection, a negative value an error. Both end the
    // answer with the bytes received so far.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

struct Parsed {
  std::vector<http::response<http::string_body>> messages;  // interim answers first
  boost::beast::error_code error;                           // what ended parsing early
  std::size_t unparsed = 0;                                 // bytes left after the last message
};

// Parses every response in `bytes`, the way a strict HTTP/1.1 client would.
Parsed parse_responses(std::string_view bytes, bool head = false) {
  Parsed parsed;
  while (!bytes.empty()) {
    // A parser handles a single message, so every response gets a new one.
    http::response_parser<http::string_body> parser;
    // Lets put() go on into the body in the same call; by default it stops after the header.
    parser.eager(true);
    // Lifts the default limit on body size, so that a large answer is not reported as an error.
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a length but carries no body. Without this the parser would
    // wait for the announced bytes and call the message cut short.
    if (head) parser.skip(true);
    boost::beast::error_code ec;
    // put() says how many bytes it used, even when it wants more. What remains belongs to the next
    // response on the same connection.
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // The bytes end here: the closed connection ends a body without framing, or cuts the
    // message short.
    if ((ec == http::error::need_more || !ec) && !parser.is_done() && bytes.empty()) {
      // A need for more bytes is not yet an error. put_eof settles it: a body that runs to the
      // close of the connection is complete, while one that is short of its announced length gives
      // partial_message.
      ec = {};
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
      // A message that is unfinished without an error code is given one here, so `error` is set
      // whenever parsing stops early.
      parsed.error = ec ? ec : boost::beast::error_code(http::error::partial_message);
      break;
    }
    // Integer division picks the 1xx class: 103 / 100 is 1.
    const bool interim = parser.get().result_int() / 100 == 1;
    parsed.messages.push_back(parser.release());
    // Stops after the final answer to HEAD, so body bytes sent by mistake are counted in
    // `unparsed` and not read as another response.
    if (!interim && head) break;
  }
  parsed.unparsed = bytes.size();
  return parsed;
}

// `extra_headers` must end each of its lines with CRLF, because the blank line that closes the
// head follows directly.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(extra_headers) + "\r\n";
}

// The length is taken from the body itself, so the framing is right for whatever bytes it holds.
std::string post(std::string_view target, std::string_view content_type, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\ncontent-type: " + std::string(content_type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The tests of this suite share one server process, so its counters run on from test to test.
// Tests that look at counters compare two readings or use a model name of their own.
class FakeTrametTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    // Nothing here creates "sub", so the server has to make the missing directory itself.
    socket_ = new std::string(*dir_ + "/sub/rest.sock");
    server_ = new FakeServer({"--socket", *socket_, "--threads", "2"});
  }
  static void TearDownTestSuite() {
    // The server goes first: its destructor waits for the process to end, so the directory is no
    // longer in use when it is removed.
    delete server_;
    std::filesystem::remove_all(*dir_);
    delete socket_;
    delete dir_;
  }

  // Sends one request and returns the final answer, failing the test when the bytes are not
  // exactly one well-formed response.
  static http::response<http::string_body> call(std::string_view request) {
    const Parsed parsed = parse_responses(round_trip(*socket_, request));
    EXPECT_FALSE(parsed.error) << parsed.error.message();
    EXPECT_EQ(parsed.messages.size(), 1u);
    EXPECT_EQ(parsed.unparsed, 0u);
    // A failed EXPECT does not leave the function, and back() on an empty vector is undefined.
    if (parsed.messages.empty()) return {};
    return parsed.messages.back();
  }

  static json stats() { return json::parse(call(get("/_fake/stats")).body()); }

  // Pointers let the objects begin and end with the suite's set-up and tear-down instead of with
  // the program's globals.
  static std::string* dir_;
  static std::string* socket_;
  static FakeServer* server_;
};

std::string* FakeTrametTest::dir_ = nullptr;
std::string* FakeTrametTest::socket_ = nullptr;
FakeServer* FakeTrametTest::server_ = nullptr;

TEST_F(FakeTrametTest, AnnouncesItsSocket) {
  EXPECT_EQ(server_->first_line(), "fake_tramet: listening on unix:" + *socket_);
}

TEST_F(FakeTrametTest, RoutesAnswerWithStatusAndType) {
  struct Case {
    std::string_view name;
    // An owned string, because get() and post() return temporaries that a view would outlive.
    std::string request;
    unsigned status;
    std::string_view content_type, body_contains;
  };
  const std::string chat = R"({"model":"m-x","messages":[{"role":"system","content":"be brief"},)"
                           R"({"role":"user","content":"hello fake world"}]})";
  // Covers plain routes, refused requests and answers forced through the query. A forced status
  // also works on a path without a route, as with /anything. In the forced body %27 stands for an
  // apostrophe and %20 for a blank.
  const Case cases[] = {
      {"models", get("/v1/models"), 200, "application/json", "\"id\":\"tramet-small\""},
      {"chat", post("/v1/chat/completions", "application/json", chat), 200, "application/json",
       "hello fake world"},
      {"chat bad json", post("/v1/chat/completions", "application/json", "{oops"), 400,
       "application/json", "\"type\":\"invalid_request_error\""},
      {"chat no messages", post("/v1/chat/completions", "application/json", "{}"), 400,
       "application/json", "\"param\":\"messages\""},
      {"embeddings bad dimensions",
       post("/v1/embeddings", "application/json", R"({"input":"x","dimensions":0})"), 400,
       "application/json", "\"param\":\"dimensions\""},
      {"speech", post("/v1/audio/speech", "application/json", R"({"input":"hi"})"), 200,
       "audio/wav", "RIFF"},
      {"transcription not multipart",
       post("/v1/audio/transcriptions", "application/json", "{}"), 400, "application/json",
       "multipart/form-data"},
      {"metrics", get("/metrics"), 200, "text/plain; version=0.0.4; charset=utf-8",
       "# TYPE tramet_request_duration_seconds histogram"},
      {"unknown path", get("/v2/nothing"), 404, "application/json", "/v2/nothing"},
      {"wrong method", post("/v1/models", "application/json", "{}"), 405, "application/json",
       "method_not_allowed"},
      {"bad fake name", get("/v1/models?fake=nope"), 400, "application/json",
       "unknown fake mode \\\"nope\\\""},
      {"forced status", get("/v1/models?status=418&body=I%27m%20a%20teapot&ctype=text/x"), 418,
       "text/x", "I'm a teapot"},
      {"forced status default body", get("/anything?status=503"), 503, "application/json",
       "\"type\":\"server_error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = call(c.request);
    EXPECT_EQ(res.result_int(), c.status);
    // The type must match in full, whereas the body is searched for one telling part.
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    EXPECT_NE(res.body().find(c.body_contains), std::string::npos) << res.body();
  }
}

TEST_F(FakeTrametTest, WrongMethodNamesAllowedOnes) {
  // A 405 answer has to list the permitted methods in Allow. The route that takes GET lists HEAD
  // beside it.
  EXPECT_EQ(call(post("/metrics", "text/plain", "x"))[http::field::allow], "GET, HEAD");
  EXPECT_EQ(call(get("/v1/embeddings"))[http::field::allow], "POST");
}

TEST_F(FakeTrametTest, ModelsHonourOwnerFilter) {
  const json all = json::parse(call(get("/v1/models")).body());
  ASSERT_GE(all["data"].size(), 3u);
  const json owned = json::parse(call(get("/v1/models?owned_by=drovik")).body());
  ASSERT_FALSE(owned["data"].empty());
  // Strictly fewer, so a filter that is ignored fails here, while the check above catches one that
  // drops everything.
  EXPECT_LT(owned["data"].size(), all["data"].size());
  for (const auto& model : owned["data"]) EXPECT_EQ(model["owned_by"], "drovik");
  EXPECT_TRUE(json::parse(call(get("/v1/models?owned_by=nobody")).body())["data"].empty());
}

TEST_F(FakeTrametTest, ChatCompletionIsWellFormed) {
  // The last user message is given as a list of parts and the earlier ones as plain strings, so
  // both forms are read. The reply must quote the last one and leave out "first".
  const auto res = call(post("/v1/chat/completions", "application/json",
                             R"({"model":"m-1","messages":[{"role":"user","content":"first"},)"
                             R"({"role":"assistant","content":"ok"},)"
                             R"({"role":"user","content":[{"type":"text","text":"last one"}]}]})"));
  const json body = json::parse(res.body());
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["choices"][0]["message"]["role"], "assistant");
  const std::string content = body["choices"][0]["message"]["content"];
  EXPECT_NE(content.find("\"last one\""), std::string::npos) << content;
  EXPECT_EQ(content.find("first"), std::string::npos) << content;
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  const json& usage = body["usage"];
  // Equals the number of words in the three messages: "first", "ok" and "last one" make 1 + 1 + 2
  // = 4.
  EXPECT_EQ(usage["prompt_tokens"], 4);
  EXPECT_EQ(usage["total_tokens"].get<int>(),
            usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
}

TEST_F(FakeTrametTest, ChatStreamSendsOneEventPerChunk) {
  // The raw bytes are kept because the parser joins the chunks, after which their borders can no
  // longer be checked.
  const std::string raw = round_trip(
      *socket_, post("/v1/chat/completions", "application/json",
                     R"({"model":"m-s","stream":true,"messages":[{"role":"user","content":"a b"}]})"));
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const Parsed parsed = parse_responses(raw);
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.messages[0][http::field::content_type], "text/event-stream");
  EXPECT_TRUE(parsed.messages[0].chunked());

  // Decode the chunks by hand: each must carry exactly one whole event.
  std::vector<std::string> chunks;
  // Steps over the four bytes of the blank line, to the first chunk's size line.
  std::size_t pos = head_end + 4;
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    // Chunk sizes are hexadecimal, so "1a" means 26 bytes. Size zero marks the last chunk and ends
    // the loop.
    const std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    chunks.push_back(raw.substr(eol + 2, size));
    // Skips the CRLF after the size, the data and the CRLF behind it. With `eol` at 10 and a size
    // of 26, the next size line starts at 10 + 2 + 26 + 2 = 40.
    pos = eol + 2 + size + 2;
  }
  ASSERT_GE(chunks.size(), 4u);
  std::string text;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(chunks[i]);
    ASSERT_TRUE(chunks[i].starts_with("data: ") && chunks[i].ends_with("\n\n"));
    // The first blank line must be the one at the very end; two events in one chunk would show an
    // earlier one.
    EXPECT_EQ(chunks[i].find("\n\n"), chunks[i].size() - 2);
    if (i + 1 == chunks.size()) {
      EXPECT_EQ(chunks[i], "data: [DONE]\n\n");
      continue;
    }
    // Drops the six characters of "data: ". The line breaks after the JSON are white space to the
    // parser.
    const json event = json::parse(chunks[i].substr(6));
    EXPECT_EQ(event["object"], "chat.completion.chunk");
    EXPECT_EQ(event["model"], "m-s");
    const json& delta = event["choices"][0]["delta"];
    // Not every event need carry text, and operator[] on a const json requires the key to exist,
    // so it is looked for first.
    if (delta.contains("content")) text += delta["content"].get<std::string>();
    // The chunk just before "[DONE]" closes the answer: with four chunks that is index 2. It
    // carries the finish reason and the token counts.
    if (i + 2 == chunks.size()) {
      EXPECT_EQ(event["choices"][0]["finish_reason"], "stop");
      EXPECT_GT(event["usage"]["completion_tokens"].get<int>(), 0);
    }
  }
  EXPECT_NE(text.find("\"a b\""), std::string::npos) << text;
  // The streamed text is the text of the non-streamed answer.
  const json whole = json::parse(
      call(post("/v1/chat/completions", "application/json",
                R"({"model":"m-s","messages":[{"role":"user","content":"a b"}]})"))
          .body());
  EXPECT_EQ(text, whole["choices"][0]["message"]["content"].get<std::string>());
}

TEST_F(FakeTrametTest, EmbeddingsAreDeterministic) {
  auto embed = [](std::string_view body) {
    return json::parse(call(post("/v1/embeddings", "application/json", body)).body());
  };
  const json one = embed(R"({"input":"alpha","dimensions":16,"model":"e-1"})");
  EXPECT_EQ(one["object"], "list");
  EXPECT_EQ(one["model"], "e-1");
  ASSERT_EQ(one["data"].size(), 1u);
  EXPECT_EQ(one["data"][0]["object"], "embedding");
  EXPECT_EQ(one["data"][0]["embedding"].size(), 16u);

  // "alpha" comes again in another request, at another position and without a model name. Its
  // vector must be the same, so it may not depend on the index or on earlier calls.
  const json two = embed(R"({"input":["beta","alpha"],"dimensions":16})");
  ASSERT_EQ(two["data"].size(), 2u);
  EXPECT_EQ(two["data"][1]["index"], 1);
  EXPECT_EQ(two["data"][1]["embedding"], one["data"][0]["embedding"]);
  EXPECT_NE(two["data"][0]["embedding"], one["data"][0]["embedding"]);
  // Without `dimensions` the vector has 64 numbers.
  EXPECT_EQ(embed(R"({"input":"x"})")["data"][0]["embedding"].size(), 64u);
}

TEST_F(FakeTrametTest, SpeechIsAValidWav) {
  const std::string wav = call(post("/v1/audio/speech", "application/json",
                                    R"({"model":"v","input":"Hello there","voice":"x"})"))
                              .body();
  // WAV stores numbers with the lowest byte first: 80 3E 00 00 is 0x3E80, or 16000. Going through
  // unsigned char keeps bytes from 0x80 up from spreading their sign over the higher bits.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
  };
  // A plain PCM header takes 44 bytes, so anything beyond is sound data. The fixed offsets below
  // hold for this layout, with "data" straight after the format block.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, which are the tag and the size field itself.
  EXPECT_EQ(u32(4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(24), 16000u);              // sample rate
  // Two 16-bit fields read as one number: the low half is the format, the high half the number of
  // channels, and both are 1.
  EXPECT_EQ(u32(20), 0x00010001u);         // PCM, mono
  // The field sits at offset 34, so it is the high half of the four bytes read at 32.
  EXPECT_EQ(u32(32) >> 16, 16u);           // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), wav.size() - 44);
  // 16000 samples a second at 2 bytes each for half a second make 16000 bytes.
  EXPECT_EQ(u32(40), 16000u);              // half a second of 16-bit samples
}

TEST_F(FakeTrametTest, TranscriptionNamesTheFile) {
  const std::string audio(1234, 'a');
  const std::string body = "--B0undary\r\n"
                           "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                           "whisper-ish\r\n"
                           "--B0undary\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           audio + "\r\n--B0undary--\r\n";
  const auto res =
      call(post("/v1/audio/transcriptions", "multipart/form-data; boundary=B0undary", body));
  ASSERT_EQ(res.result_int(), 200u);
  const std::string text = json::parse(res.body())["text"];
  EXPECT_NE(text.find("clip.wav"), std::string::npos) << text;
  // Counts the file part alone. With the CRLF before the closing boundary it would be 1236.
  EXPECT_NE(text.find("1234 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("whisper-ish"), std::string::npos) << text;

  // The form itself is readable but has no `file` part, so the error must name that parameter.
  const auto no_file = call(post("/v1/audio/transcriptions", "multipart/form-data; boundary=b",
                                 "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b--"));
  EXPECT_EQ(no_file.result_int(), 400u);
  EXPECT_NE(no_file.body().find("\"param\":\"file\""), std::string::npos);
}

TEST_F(FakeTrametTest, MetricsMoveBetweenScrapes) {
  const std::string first = call(get("/metrics")).body();
  call(post("/v1/chat/completions", "application/json",
            R"({"model":"metric-model","messages":[{"role":"user","content":"x"}]})"));
  const std::string second = call(get("/metrics")).body();
  EXPECT_NE(first, second);
  // Exactly 1, because no other test of this suite uses "metric-model"; a second use on the shared
  // server would break this line. The newline keeps a value such as 10 from matching.
  EXPECT_NE(second.find("tramet_requests_total{model=\"metric-model\"} 1\n"), std::string::npos);
  EXPECT_NE(second.find("tramet_request_duration_seconds_count{model=\"metric-model\"} 1\n"),
            std::string::npos);
  for (std::string_view line : {"# TYPE tramet_inflight_requests gauge\n",
                                "# TYPE tramet_models_loaded gauge\n",
                                "# HELP tramet_requests_total "}) {
    EXPECT_NE(second.find(line), std::string::npos) << line;
  }
  EXPECT_NE(second.find("le=\"+Inf\"}"), std::string::npos);
}

// The value of the first sample line that starts with `prefix`, or -1.
double sample_value(const std::string& text, std::string_view prefix) {
  // The leading newline ties the match to the start of a line, so "# TYPE" and "# HELP" lines do
  // not count. A sample on the very first line of the text is not found.
  std::size_t at = text.find("\n" + std::string(prefix));
  if (at == std::string::npos) return -1;
  // The value begins after the first blank behind the prefix. The prefix may therefore leave out
  // the labels, as long as no label value contains a blank.
  at = text.find(' ', at + 1 + prefix.size());
  return std::stod(text.substr(at + 1, text.find('\n', at) - at - 1));
}

TEST_F(FakeTrametTest, MetricsShowcaseAndBulkSeriesOnRequest) {
  // Two scrapes with the same query, so that the growth from one to the next can be compared.
  const std::string first = call(get("/metrics?metrics=showcase&metrics_series=250")).body();
  const std::string second = call(get("/metrics?metrics=showcase&metrics_series=250")).body();
  for (std::string_view line : {"# TYPE tramet_queue_wait_seconds summary\n",
                                "tramet_queue_wait_seconds{quantile=\"0.99\"} 0.25\n",
                                "# TYPE tramet_prompt_tokens histogram\n",
                                "# TYPE tramet_worker_jobs_total counter\n",
                                "# TYPE tramet_bulk_0_total counter\n",
                                "# TYPE tramet_bulk_1 gauge\n",
                                "tramet_bulk_2_total{model=\"m1\",shard=\"249\"} "}) {
    EXPECT_NE(second.find(line), std::string::npos) << line;
  }
  // Shards are numbered from 0, so 250 series end at shard 249.
  EXPECT_EQ(second.find("shard=\"250\""), std::string::npos);
  std::size_t bulk = 0;
  // Counts the lines that begin with the name; comment lines begin with "#" and are left out.
  // Starting again at `at` + 1 moves past the match just counted.
  for (std::size_t at = second.find("\ntramet_bulk_"); at != std::string::npos;
       at = second.find("\ntramet_bulk_", at + 1)) {
    ++bulk;
  }
  EXPECT_EQ(bulk, 250u);
  // Each scrape adds one observation of at most 16 tokens and ten in all; the worker's counter
  // follows the scrape count, falling back to 5 every third scrape.
  const double smallest = sample_value(second, "tramet_prompt_tokens_bucket{le=\"16\"}");
  EXPECT_EQ(smallest, sample_value(first, "tramet_prompt_tokens_bucket{le=\"16\"}") + 1);
  EXPECT_EQ(sample_value(second, "tramet_prompt_tokens_count"), 10 * smallest);
  // `smallest` serves as the scrape number: scrape 3 gives 5 + 10 * 0 = 5, scrape 4 gives 15 and
  // scrape 5 gives 25.
  EXPECT_EQ(sample_value(second, "tramet_worker_jobs_total"),
            5 + 10 * (static_cast<long>(smallest) % 3));
  // Without the keys the exposition has none of it.
  EXPECT_EQ(call(get("/metrics")).body().find("tramet_prompt_tokens"), std::string::npos);
}

TEST_F(FakeTrametTest, MetricsExtrasRefuseBadValues) {
  for (std::string_view target : {"/metrics?metrics=everything", "/metrics?metrics_series=x",
                                  "/metrics?metrics_series=500001", "/metrics?metrics_series=-1"}) {
    EXPECT_EQ(call(get(target)).result_int(), 400u) << target;
  }
}

TEST_F(FakeTrametTest, EchoReturnsTheExactRequestBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it: 5 + 1 + 5 bytes make the announced length of
  // 11. Mixed case, extra blanks and a repeated field would be lost if the server rebuilt the
  // request instead of returning the received bytes.
  const std::string request =
      "PUT /any/where?fake=echo&q=%2Fx HTTP/1.1\r\n"
      "X-Mixed-CASE:  spaced value \r\n"
      "accept: a\r\naccept: b\r\n"
      "content-length: 11\r\n\r\n"
      "hello\0world"s;
  const auto res = call(request);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_type], "text/plain");
  EXPECT_EQ(res.body(), request);
}

TEST_F(FakeTrametTest, EchoOfChunkedRequestKeepsTheChunks) {
  // The second chunk has an extension, which must come back along with the size lines and the
  // final chunk, not just "abcde".
  const std::string request =
      "POST /v1/embeddings?fake=echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n";
  EXPECT_EQ(call(request).body(), request);
}

TEST_F(FakeTrametTest, FaultsBreakTheAnswerAsAsked) {
  struct Case {
    std::string_view name, target, want_raw;
  };
  // `want_raw` is everything the connection delivers before it closes. "broken body" announces 100
  // bytes and sends 10, and "bad chunk" follows a good chunk with a size that is not hexadecimal.
  const Case cases[] = {
      {"close", "/v1/models?fake=close", ""},
      {"malformed", "/v1/models?fake=malformed", "HTTP/1.1 abc\r\n\r\n"},
      {"broken body", "/v1/models?fake=broken_body",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\n0123456789"},
      {"close after head", "/metrics?fake=close_after_head",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\n"},
      {"partial head", "/metrics?fake=partial_head", "HTTP/1.1 200 OK\r\ncontent-type: text/pl"},
      {"bad chunk", "/x?fake=bad_chunk",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n"
       "5\r\nhello\r\nzz\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = round_trip(*socket_, get(c.target));
    EXPECT_EQ(raw, c.want_raw);
    // No bytes at all parse without an error, so the "close" case is left out here.
    if (!raw.empty()) {
      EXPECT_TRUE(parse_responses(raw).error);
    }
  }
}

TEST_F(FakeTrametTest, EofBodyEndsWithTheConnection) {
  const std::string raw = round_trip(*socket_, get("/v1/models?fake=eof_body"));
  // With neither field present, the close of the connection is what ends the body, and
  // parse_responses accepts that through put_eof.
  EXPECT_EQ(raw.find("content-length"), std::string::npos);
  EXPECT_EQ(raw.find("transfer-encoding"), std::string::npos);
  const Parsed parsed = parse_responses(raw);
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.messages[0].body(), call(get("/v1/models")).body());
}

TEST_F(FakeTrametTest, ChunkedCarriesTheSameBodyAndATrailer) {
  for (std::string_view target : {"/v1/models", "/v1/models?size=300000", "/metrics?status=404"}) {
    SCOPED_TRACE(target);
    // Picks the joining character: "/v1/models" gains "?fake=chunked", while
    // "/v1/models?size=300000" gains "&fake=chunked".
    const std::string sep = std::string(target).find('?') == std::string::npos ? "?" : "&";
    const std::string raw = round_trip(*socket_, get(std::string(target) + sep + "fake=chunked"));
    EXPECT_NE(raw.find("x-fake-trailer: done\r\n"), std::string::npos);
    const Parsed chunked = parse_responses(raw);
    ASSERT_FALSE(chunked.error) << chunked.error.message();
    ASSERT_EQ(chunked.messages.size(), 1u);
    EXPECT_TRUE(chunked.messages[0].chunked());
    // The same target without chunking gives the expected status and body, so the options already
    // in the query must work together with `fake`.
    const auto plain = call(get(target));
    EXPECT_EQ(chunked.messages[0].result(), plain.result());
    if (target.starts_with("/metrics")) continue;  // its body changes with every scrape
    EXPECT_EQ(chunked.messages[0].body(), plain.body());
  }
}

TEST_F(FakeTrametTest, InterimAnswersComeFirst) {
  // call() would fail here, since it expects exactly one message and counts interim answers too.
  const Parsed parsed = parse_responses(round_trip(*socket_, get("/v1/models?fake=interim")));
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  ASSERT_EQ(parsed.messages.size(), 3u);
  EXPECT_EQ(parsed.messages[0].result_int(), 100u);
  EXPECT_EQ(parsed.messages[1].result_int(), 103u);
  EXPECT_EQ(parsed.messages[2].result_int(), 200u);
  EXPECT_NE(parsed.messages[2].body().find("tramet-small"), std::string::npos);
}

TEST_F(FakeTrametTest, SizeGivesThePatternBody) {
  // 27 is one more than the alphabet, so the pattern has to start again at "a". Five million bytes
  // arrive over many reads of round_trip's 65536-byte buffer.
  for (std::uint64_t size : {0ull, 1ull, 27ull, 5'000'000ull}) {
    SCOPED_TRACE(size);
    const auto res = call(get("/v1/models?size=" + std::to_string(size)));
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
    ASSERT_EQ(res.body().size(), size);
    // One flag for the whole body, since a check per byte could report millions of failures.
    bool pattern = true;
    for (std::size_t i = 0; i < size; ++i) pattern = pattern && res.body()[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(pattern);
  }
}

TEST_F(FakeTrametTest, ExtraHeadersAndDelayAreApplied) {
  const auto res = call(get("/v1/models?delay_ms=20&header=X-Fake:%201&header=X-Fake:%202"));
  EXPECT_EQ(res.result_int(), 200u);
  std::vector<std::string> values;
  // operator[] would give only the first field of that name; equal_range walks through both in the
  // order they were sent.
  for (auto [it, end] = res.equal_range("x-fake"); it != end; ++it) values.emplace_back(it->value());
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
}

TEST_F(FakeTrametTest, HeadHasLengthButNoBody) {
  // call() is no use for HEAD: it would parse the answer as if the announced body followed.
  const std::string raw = round_trip(*socket_, "HEAD /v1/models HTTP/1.1\r\n\r\n");
  const Parsed parsed = parse_responses(raw, true);
  ASSERT_EQ(parsed.messages.size(), 1u);
  EXPECT_EQ(parsed.unparsed, 0u);
  EXPECT_EQ(parsed.messages[0][http::field::content_length],
            std::to_string(call(get("/v1/models")).body().size()));
}

TEST_F(FakeTrametTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const json before = stats();
  // All three requests are sent before any answer is read, and the answers must come back in the
  // same order.
  const std::string raw = round_trip(*socket_, get("/v1/models") + get("/metrics") + get("/nope"));
  const Parsed parsed = parse_responses(raw);
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  ASSERT_EQ(parsed.messages.size(), 3u);
  EXPECT_EQ(parsed.messages[0].result_int(), 200u);
  EXPECT_EQ(parsed.messages[1].result_int(), 200u);
  EXPECT_EQ(parsed.messages[2].result_int(), 404u);
  const json after = stats();
  // The stats calls are connections and requests of their own.
  EXPECT_EQ(after["connections"].get<int>() - before["connections"].get<int>(), 2);
  // The three requests above and the second stats call make four; the first stats call is already
  // in `before`. Connections rise by two in the same way.
  EXPECT_EQ(after["requests"].get<int>() - before["requests"].get<int>(), 4);
}

TEST_F(FakeTrametTest, StatsCountAnIdleConnectionAsOpen) {
  // Connections are accepted in order, so the idle one is counted before the stats call is.
  // Closed connections may be counted down late, which only makes the figure larger.
  const int idle = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_->c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The idle connection and the stats call's own make at least two.
  EXPECT_GE(stats()["open"].get<int>(), 2);
  close(idle);
}

TEST_F(FakeTrametTest, Http10KeepsAliveOnlyWhenAsked) {
  // HTTP/1.0 closes after an answer unless asked not to. The second request does not ask, so the
  // connection ends there and the third gets no answer.
  const Parsed parsed = parse_responses(
      round_trip(*socket_, "GET /v1/models HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                           "GET /v1/models HTTP/1.0\r\n\r\n"
                           "GET /v1/models HTTP/1.0\r\n\r\n"));
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  ASSERT_EQ(parsed.messages.size(), 2u);
  // Beast writes the version as major times ten plus minor, so 10 is HTTP/1.0.
  EXPECT_EQ(parsed.messages[0].version(), 10u);
  EXPECT_TRUE(parsed.messages[0].keep_alive());
  EXPECT_FALSE(parsed.messages[1].keep_alive());
}

TEST_F(FakeTrametTest, BadRequestsGet400AndClose) {
  struct Case {
    std::string_view name;
    std::string request;  // a request that follows the bad one must go unanswered
    unsigned status;
  };
  // After most of these a valid request follows, to show that reading stops at the error.
  // "truncated body" sends 3 of 10 bytes and is cut off by the half-close in round_trip. "both
  // framings" gives two different ways to find the end of the body, which is refused.
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n" + get("/v1/models"), 400},
      {"bad content-length",
       "POST /v1/embeddings HTTP/1.1\r\ncontent-length: x\r\n\r\n" + get("/v1/models"), 400},
      {"both framings",
       "POST /v1/embeddings HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n" +
           get("/v1/models"),
       400},
      {"truncated body", "POST /v1/embeddings HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", 400},
      {"huge header",
       "GET / HTTP/1.1\r\nx: " + std::string(70000, 'a') + "\r\n\r\n" + get("/v1/models"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse_responses(round_trip(*socket_, c.request));
    ASSERT_EQ(parsed.messages.size(), 1u) << "the connection must close after the error";
    EXPECT_EQ(parsed.messages[0].result_int(), c.status);
    EXPECT_FALSE(parsed.messages[0].keep_alive());
  }
  EXPECT_EQ(call(get("/v1/models")).result_int(), 200u) << "the server survives";
}

TEST(FakeTrametProcess, ModeFlagIsTheDefaultPlan) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/rest.sock";
  {
    // The inner block stops the server before its directory is removed.
    FakeServer server({"--socket", path, "--mode", "close"});
    ASSERT_EQ(server.first_line(), "fake_tramet: listening on unix:" + path);
    EXPECT_EQ(round_trip(path, get("/v1/models")), "");
    // A request's own query overrides the default, and the control routes ignore it.
    EXPECT_NE(round_trip(path, get("/v1/models?fake=none")).find("tramet-small"), std::string::npos);
    // This process serves only this test, so its count starts at zero: the two round trips above
    // and this one make three.
    EXPECT_NE(round_trip(path, get("/_fake/stats")).find("\"connections\":3"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(FakeTrametProcess, ACallerThatHangsUpDuringTheDelayIsNoLongerCounted) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/rest.sock";
  {
    FakeServer server({"--socket", path});
    ASSERT_EQ(server.first_line(), "fake_tramet: listening on unix:" + path);
    const auto stats = [&] {
      const Parsed parsed = parse_responses(round_trip(path, get("/_fake/stats")));
      // An empty object lets the waiting go on after a failed call, because value() then falls
      // back to 0.
      return parsed.messages.empty() ? json::object() : json::parse(parsed.messages[0].body());
    };
    // Waits (by asking again) until `done` holds for the stats; false if it never does.
    const auto wait_for = [&](const auto& done) {
      // The limit matters only when the test fails, since a condition that holds returns at once.
      // The steady clock is not moved by changes to the system time.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < give_up) {
        if (done(stats())) return true;
      }
      return false;
    };

    // round_trip would half-close and wait for the answer, whereas this connection has to stay
    // open while the server holds the call.
    const int caller = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Ten minutes is far beyond the 30 seconds of `wait_for`, so the count cannot fall just
    // because the delay ran out.
    const std::string request = get("/v1/models?delay_ms=600000");
    ASSERT_EQ(send(caller, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Each stats call counts itself as open and in flight; the held call makes it two.
    ASSERT_TRUE(wait_for([](const json& s) { return s.value("inflight", 0) == 2; }))
        << "the delayed call never started";

    close(caller);
    // One open connection and one call in flight are what the stats request itself accounts for.
    EXPECT_TRUE(wait_for([](const json& s) {
      return s.value("open", 0) == 1 && s.value("inflight", 0) == 1;
    })) << "the call of a caller that hung up is still counted: " << stats().dump();
    // The server goes on answering, delays included.
    EXPECT_NE(round_trip(path, get("/v1/models?delay_ms=1")).find("200 OK"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(FakeTrametProcess, UsesTheFamilySocketDirAndCleansUp) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/drovik_tramet/rest.sock";
  std::filesystem::create_directories(dir + "/drovik_tramet");
  // A socket file left behind by a crashed run.
  {
    // bind creates the socket file and close leaves it in place, so the path is taken although
    // nobody listens on it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  // Without the leftover file, the start below would not show that the server can take over the
  // path.
  ASSERT_TRUE(std::filesystem::is_socket(path));

  // No `--socket` flag is given, so the path has to come from DROVIK_SOCKET_DIR.
  FakeServer server({}, dir);
  ASSERT_EQ(server.first_line(), "fake_tramet: listening on unix:" + path);
  EXPECT_NE(round_trip(path, get("/v1/models")).find("200 OK"), std::string::npos);
  // Stopped by hand to see the exit status. The file can be looked for right afterwards, because
  // stop() waits for the process to end.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST(FakeTrametProcess, RejectsBadFlags) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--mode", "bogus"}, {"--threads", "zero"}, {"--nope"}}) {
    SCOPED_TRACE(args[0]);
    // Forked here and not through FakeServer, whose stop() sends SIGTERM: the program has to exit
    // by itself, with a status that can be read.
    const pid_t pid = fork();
    if (pid == 0) {
      // Sends whatever the refused program prints to /dev/null, out of the test's own output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(FAKE_TRAMET_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(FAKE_TRAMET_BINARY, argv.data());
      // 127 differs from the expected 2, so a binary that could not be started does not pass as a
      // refused flag.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A process ended by a signal has no exit status, so this is checked before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace
