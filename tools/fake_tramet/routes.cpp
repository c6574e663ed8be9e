/*
 * Answers requests for the substitute server's routes with made-up but well-formed content.
 * `route_request` looks the path up in a table, checks the method and hands over to one function
 * per route, which validates the input and returns a finished Reply. Model answers are computed
 * from the request itself, by hashing or by quoting it, so equal input gives equal text, vectors
 * and pitch. The routes that imitate a model record their use in the shared metrics once
 * validation has passed, so refused requests are not counted there. Invalid input is answered with
 * a JSON error object built by `error_reply`.
 */
#include "routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "models.hpp"
#include "multipart.hpp"

namespace drovik_tramet_ui::fake_tramet {
namespace {

using json = nlohmann::json;
using boost::beast::http::verb;

constexpr std::size_t kDefaultDimensions = 64;
// The error text in `embeddings_route` spells this limit out, so the two must change together.
constexpr std::size_t kMaxDimensions = 4096;
constexpr std::uint32_t kSpeechMilliseconds = 500;

// Request text may hold any bytes; answers replace what is not UTF-8 instead of failing.
std::string to_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Reply json_reply(const json& j) {
  Reply reply;
  reply.body = to_text(j);
  return reply;
}

// The 64-bit FNV-1a hash. It depends on the text and seed alone, which keeps ids, pitches and
// vectors the same from one run to the next.
std::uint64_t fnv1a(std::string_view text, std::uint64_t seed = 0xcbf29ce484222325ull) {
  std::uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Digits are filled from the right, lowest four bits first, and leading zeros stay: 255 gives
// "00000000000000ff".
std::string hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

Reply bad_json() {
  return error_reply(400,
                     "We could not parse the JSON body of your request. The body must be a "
                     "JSON object.");
}

// Reads an optional string member; a member of another type is an error.
bool read_string(const json& object, const char* key, std::string& out) {
  // A missing or null member counts as success and leaves `out` untouched, so callers put the
  // default there beforehand.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Reply wrong_type(const char* key, std::string_view expected) {
  return error_reply(400,
                     "Invalid type for '" + std::string(key) + "': expected " +
                         std::string(expected) + ".",
                     "invalid_request_error", key);
}

// The text of a message's content: a string, or the text parts of an array of parts.
std::string message_text(const json& content) {
  // Content of any other type gives an empty text rather than an error. In an array, parts without
  // a string "text" are skipped, and the rest are joined with one space.
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    if (!text.empty()) text.push_back(' ');
    text += t->get<std::string>();
  }
  return text;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // After trailing whitespace `start` equals `i`, and this test keeps an empty word out.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

Reply models_route(const RouteRequest& request) {
  // An owner that matches no model gives an empty list, not an error.
  const auto owner = find_param(request.query, "owned_by");
  json data = json::array();
  for (const auto& model : kModels) {
    if (owner && *owner != model.owned_by) continue;
    data.push_back({{"id", model.id},
                    {"object", "model"},
                    {"created", model.created},
                    {"owned_by", model.owned_by}});
  }
  return json_reply({{"object", "list"}, {"data", std::move(data)}});
}

// Both answer forms are built from the same `words`, usage and id, so a streamed answer adds up to
// the text of a plain one. The stream's events are prepared here in full and returned in the
// reply.
Reply chat_route(const RouteRequest& request, ServerState& state) {
  const auto started = std::chrono::steady_clock::now();
  // The last argument turns parse exceptions off; bad JSON then yields a discarded value, tested
  // on the next line.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad_json();

  std::string model(kDefaultChatModel);
  if (!read_string(body, "model", model)) return wrong_type("model", "a string");
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    return error_reply(400, "'messages' must be a non-empty array of messages.",
                       "invalid_request_error", "messages");
  }
  std::size_t prompt_tokens = 0;
  std::string last_user;
  for (const auto& message : *messages) {
    if (!message.is_object()) return wrong_type("messages", "an array of objects");
    const auto content = message.find("content");
    const std::string text = content == message.end() ? "" : message_text(*content);
    prompt_tokens += count_tokens(text);
    const auto role = message.find("role");
    // The reply quotes just the last message with the role "user"; the others still count towards
    // the prompt tokens. Without such a message the quoted text is empty.
    if (role != message.end() && role->is_string() && *role == "user") last_user = text;
  }
  prompt_tokens = std::max<std::size_t>(prompt_tokens, 1);

  // One word stands for one token. For "Hi" this gives 12 words, so a limit of 5 leaves `You said:
  // "Hi". This is` and the finish reason "length".
  std::vector<std::string> words =
      split_words("You said: \"" + last_user + "\". This is a reply from the substitute Tramet server.");
  std::string finish_reason = "stop";
  // Both keys are honoured, and since each can only shorten the answer, the smaller limit wins. A
  // limit equal to the word count cuts nothing and keeps "stop".
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    const auto limit = body.find(key);
    if (limit == body.end() || limit->is_null()) continue;
    if (!limit->is_number_integer() || limit->get<std::int64_t>() < 1) {
      return wrong_type(key, "a positive integer");
    }
    if (words.size() > limit->get<std::uint64_t>()) {
      words.resize(limit->get<std::uint64_t>());
      finish_reason = "length";
    }
  }
  const std::size_t completion_tokens = words.size();
  const json usage = {{"prompt_tokens", prompt_tokens},
                      {"completion_tokens", completion_tokens},
                      {"total_tokens", prompt_tokens + completion_tokens}};
  // The id is a hash of the body, so repeating a request repeats its id, while `created` follows
  // the clock.
  const std::string id = "chatcmpl-" + hex(fnv1a(request.body));
  const std::int64_t created = now_unix();

  // This is checked before the metrics are updated, so that a bad "stream" is refused without
  // being counted.
  bool stream = false;
  if (const auto s = body.find("stream"); s != body.end() && !s->is_null()) {
    if (!s->is_boolean()) return wrong_type("stream", "a boolean");
    stream = s->get<bool>();
  }

  // The recorded time is largely invented: 12 completion tokens add 0.48 seconds, but nothing here
  // waits that long.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // A plausible generation time: 40 ms per completion token on top of the real work.
  state.metrics.observe(model, took.count() + 0.04 * static_cast<double>(completion_tokens),
                        prompt_tokens, completion_tokens);

  if (!stream) {
    json message = {{"role", "assistant"}, {"content", join_words(words)}};
    return json_reply({{"id", id},
                       {"object", "chat.completion"},
                       {"created", created},
                       {"model", model},
                       {"choices",
                        json::array({{{"index", 0},
                                      {"message", std::move(message)},
                                      {"logprobs", nullptr},
                                      {"finish_reason", finish_reason}}})},
                       {"usage", usage}});
  }

  Reply reply;
  reply.content_type = "text/event-stream";
  reply.headers.emplace_back("cache-control", "no-cache");
  // Appends one server-sent event, ended by its blank line, as its own element of the stream.
  // `finish` is null until the closing event, which is also the one that carries the usage.
  auto event = [&](json delta, const json& finish, const json* with_usage) {
    json chunk = {{"id", id},
                  {"object", "chat.completion.chunk"},
                  {"created", created},
                  {"model", model},
                  {"choices", json::array({{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"logprobs", nullptr},
                                            {"finish_reason", finish}}})}};
    if (with_usage != nullptr) chunk["usage"] = *with_usage;
    reply.stream.push_back("data: " + to_text(chunk) + "\n\n");
  };
  event({{"role", "assistant"}, {"content", ""}}, nullptr, nullptr);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words after the first bring their own leading space, so that joining the deltas gives
    // exactly what `join_words` returns.
    event({{"content", i == 0 ? words[i] : " " + words[i]}}, nullptr, nullptr);
  }
  // The closing chunk has an empty delta, because the text is already complete.
  event(json::object(), finish_reason, &usage);
  // This end marker is plain text, not JSON, so a client has to recognise it before parsing.
  reply.stream.push_back("data: [DONE]\n\n");
  return reply;
}

Reply embeddings_route(const RouteRequest& request, ServerState& state) {
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad_json();

  std::string model(kDefaultEmbeddingModel);
  if (!read_string(body, "model", model)) return wrong_type("model", "a string");
  std::vector<std::string> inputs;
  const auto input = body.find("input");
  // A single string is handled as a list of one. Arrays of anything but strings, such as token
  // numbers, are refused.
  if (input != body.end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else if (input != body.end() && input->is_array() && !input->empty()) {
    for (const auto& item : *input) {
      if (!item.is_string()) return wrong_type("input", "a string or an array of strings");
      inputs.push_back(item.get<std::string>());
    }
  } else {
    return wrong_type("input", "a string or a non-empty array of strings");
  }

  std::size_t dimensions = kDefaultDimensions;
  if (const auto d = body.find("dimensions"); d != body.end() && !d->is_null()) {
    // The range is tested on a signed value so that a negative number is caught before the
    // conversion to `size_t`. A fraction such as 64.5 fails the integer test.
    if (!d->is_number_integer() || d->get<std::int64_t>() < 1 ||
        d->get<std::int64_t>() > static_cast<std::int64_t>(kMaxDimensions)) {
      return wrong_type("dimensions", "an integer from 1 to 4096");
    }
    dimensions = d->get<std::size_t>();
  }
  std::string encoding = "float";
  if (!read_string(body, "encoding_format", encoding) ||
      (encoding != "float" && encoding != "base64")) {
    return wrong_type("encoding_format", "\"float\" or \"base64\"");
  }

  json data = json::array();
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    tokens += count_tokens(inputs[i]);
    // The vector depends on this input alone, so its place in the list and the other inputs do not
    // affect it.
    const std::vector<double> vector = embed_text(inputs[i], dimensions);
    json embedding;
    if (encoding == "float") {
      embedding = json::array();
      for (double v : vector) embedding.push_back(v);
    } else {
      // Little-endian float32 components in standard base64.
      static constexpr char kAlphabet[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string bytes;
      for (double v : vector) {
        const auto f = static_cast<float>(v);
        std::uint32_t bits = 0;
        static_assert(sizeof bits == sizeof f);
        std::memcpy(&bits, &f, sizeof bits);
        // Shifting emits the low byte first whatever the host's byte order: 1.0 has the bits
        // 0x3f800000 and becomes 00 00 80 3f.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
      }
      std::string encoded;
      // Three bytes become four characters, and "=" fills a short last group. With 64 dimensions
      // there are 256 bytes, that is 85 full groups and one leftover byte, giving 344 characters
      // that end in "==".
      for (std::size_t j = 0; j < bytes.size(); j += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[j]) << 16;
        if (j + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[j + 1]) << 8;
        if (j + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[j + 2]);
        encoded.push_back(kAlphabet[(group >> 18) & 63]);
        encoded.push_back(kAlphabet[(group >> 12) & 63]);
        encoded.push_back(j + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        encoded.push_back(j + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
      }
      embedding = encoded;
    }
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", std::move(embedding)}});
  }
  tokens = std::max<std::size_t>(tokens, 1);
  // The duration is nominal, 5 ms per input, so three inputs record 0.015 seconds whatever the
  // real time was.
  state.metrics.observe(model, 0.005 * static_cast<double>(inputs.size()), tokens, 0);
  return json_reply({{"object", "list"},
                     {"data", std::move(data)},
                     {"model", model},
                     {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
}

// The sound is a tone of fixed length whose pitch comes from a hash; the text is not spoken. Voice
// and input are hashed with a line break between them, so that "ab" with "c" differs from "a" with
// "bc".
Reply speech_route(const RouteRequest& request, ServerState& state) {
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return bad_json();
  std::string model(kDefaultVoiceModel);
  std::string input;
  std::string voice = "alloy";
  if (!read_string(body, "model", model)) return wrong_type("model", "a string");
  if (!read_string(body, "voice", voice)) return wrong_type("voice", "a string");
  // `input` starts out empty, so the second test also catches a missing or null member, which
  // `read_string` accepts.
  if (!read_string(body, "input", input) || input.empty()) {
    return wrong_type("input", "a non-empty string");
  }
  // Each voice and text gets its own pitch, between 220 and 880 Hz.
  const double frequency = 220.0 + static_cast<double>(fnv1a(voice + '\n' + input) % 661);
  state.metrics.observe(model, 0.1, count_tokens(input), 0);
  Reply reply;
  reply.content_type = "audio/wav";
  reply.body = make_wav(frequency, kSpeechMilliseconds);
  return reply;
}

Reply transcription_route(const RouteRequest& request, ServerState& state) {
  auto parts = parse_form(request.content_type, request.body);
  if (!parts) return error_reply(400, parts.error().description);
  const FormPart* file = nullptr;
  std::string model = "tramet-small";
  std::string format = "json";
  for (const auto& part : *parts) {
    // The pointer refers to an element of `parts`, which must not be changed or destroyed while
    // `file` is in use. If a field is repeated, the last one counts.
    if (part.name == "file") file = &part;
    if (part.name == "model") model = std::string(part.data);
    if (part.name == "response_format") format = std::string(part.data);
  }
  if (file == nullptr) {
    return error_reply(400, "The form has no 'file' part.", "invalid_request_error", "file");
  }
  if (format != "json" && format != "text" && format != "verbose_json") {
    return wrong_type("response_format", "\"json\", \"text\" or \"verbose_json\"");
  }
  const std::string name = file->filename.value_or("file");
  // The text reports the upload's name, size and model, so a client can check that these arrived
  // intact. The audio itself is not examined.
  const std::string text = "Transcription of " + name + " (" + std::to_string(file->data.size()) +
                           " bytes) by " + model + ": hello from the substitute Tramet server.";
  state.metrics.observe(model, 0.2, 0, count_tokens(text));
  if (format == "text") {
    Reply reply;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = text;
    return reply;
  }
  json answer = {{"text", text}};
  if (format == "verbose_json") {
    answer["language"] = "english";
    // Derived from the byte count alone, taking two bytes per sample; a file header, if there is
    // one, is counted as sound.
    answer["duration"] = static_cast<double>(file->data.size()) / (kSampleRate * 2);
  }
  return json_reply(answer);
}

// metrics=showcase and metrics_series=N, from the request's query or else from --mode.
Reply metrics_route(const RouteRequest& request, ServerState& state) {
  // The request's own value hides the default even when it is empty. The views returned point into
  // the request or the server state, both of which outlive this call.
  auto param = [&](std::string_view key) {
    auto value = find_param(request.query, key);
    return value ? value : find_param(state.default_mode, key);
  };
  ExtraMetrics extra;
  if (auto which = param("metrics")) {
    if (*which != "showcase") {
      return error_reply(400, "metrics must be showcase.", "invalid_request_error", "metrics");
    }
    extra.showcase = true;
  }
  if (auto series = param("metrics_series")) {
    std::size_t n = 0;
    const char* first = series->data();
    const char* last = first + series->size();
    const auto [end, ec] = std::from_chars(first, last, n);
    // Empty text needs no test of its own, because `from_chars` reports an error for it.
    if (ec != std::errc{} || end != last || n > kMaxBulkSeries) {
      return error_reply(400,
                         "metrics_series must be a number from 0 to " +
                             std::to_string(kMaxBulkSeries) + ".",
                         "invalid_request_error", "metrics_series");
    }
    extra.bulk_series = n;
  }
  Reply reply;
  reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
  // Rendering also changes the metrics, and HEAD is routed here like GET, so a HEAD request counts
  // as a scrape too.
  reply.body = state.metrics.render(state.stats, extra);
  return reply;
}


// The counters are loaded one after another, so under load the four values need not belong to the
// same instant.
Reply stats_route(const ServerState& state) {
  return json_reply({{"connections", state.stats.connections.load()},
                     {"requests", state.stats.requests.load()},
                     {"open", state.stats.open.load()},
                     {"inflight", state.stats.inflight.load()}});
}

enum class RouteId { models, chat, embeddings, speech, transcriptions, metrics, stats };

struct Route {
  std::string_view path;
  verb method;
  RouteId id;
};

// Paths are compared exactly, so a trailing slash makes a path unknown. Each path occurs once and
// has one method, which the 405 answer relies on.
constexpr std::array<Route, 7> kRoutes{{
    {"/v1/models", verb::get, RouteId::models},
    {"/v1/chat/completions", verb::post, RouteId::chat},
    {"/v1/embeddings", verb::post, RouteId::embeddings},
    {"/v1/audio/speech", verb::post, RouteId::speech},
    {"/v1/audio/transcriptions", verb::post, RouteId::transcriptions},
    {"/metrics", verb::get, RouteId::metrics},
    {"/_fake/stats", verb::get, RouteId::stats},
}};

}  // namespace

// `param` and `code` appear as null when not given, so the error object has the same four members
// in each case.
Reply error_reply(unsigned status, std::string_view message, std::string_view type,
                  std::optional<std::string_view> param, std::optional<std::string_view> code) {
  json error = {{"message", message},
                {"type", type},
                {"param", param ? json(*param) : json(nullptr)},
                {"code", code ? json(*code) : json(nullptr)}};
  Reply reply = json_reply({{"error", std::move(error)}});
  reply.status = status;
  return reply;
}

// A token is a run of characters between whitespace, the same measure the chat route uses for its
// answer's length.
std::size_t count_tokens(std::string_view text) { return split_words(text).size(); }

std::vector<double> embed_text(std::string_view text, std::size_t dimensions) {
  // The steps below are an xorshift generator, which would stay at zero forever if it started
  // there; setting the lowest bit prevents that.
  std::uint64_t state = fnv1a(text) | 1;
  std::vector<double> out(dimensions);
  double norm = 0;
  for (auto& v : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift keeps the top 53 bits, as many as a double holds exactly. Dividing by 2^53 gives a
    // value from 0 up to but not including 1, which is then stretched to the range from -1 to 1.
    v = static_cast<double>(state >> 11) / 9007199254740992.0 * 2 - 1;
    norm += v * v;
  }
  // Dividing by the root of the summed squares scales the vector to length 1, so a dot product of
  // two of them is their cosine similarity.
  norm = std::sqrt(norm);
  for (auto& v : out) {
    // Six decimals keep the JSON short; the vector stays unit length to that precision.
    v = std::round(v / norm * 1e6) / 1e6;
  }
  return out;
}

Reply route_request(const RouteRequest& request, ServerState& state) {
  // HEAD takes the same path as GET, and the route builds the same reply for it, body included.
  const verb method = request.method == verb::head ? verb::get : request.method;
  const Route* found = nullptr;
  for (const auto& route : kRoutes) {
    if (route.path == request.path) found = &route;
  }
  if (found == nullptr) {
    return error_reply(404, "Unknown request URL: " + std::string(request.path) + ".",
                       "invalid_request_error", std::nullopt, "unknown_url");
  }
  // The path is known but the method is not, so the answer is 405 with the "allow" header that
  // HTTP requires there, instead of 404.
  if (found->method != method) {
    Reply reply = error_reply(405, "Method not allowed for " + std::string(request.path) + ".",
                              "invalid_request_error", std::nullopt, "method_not_allowed");
    reply.headers.emplace_back("allow", found->method == verb::get ? "GET, HEAD" : "POST");
    return reply;
  }
  switch (found->id) {
    case RouteId::models:
      return models_route(request);
    case RouteId::chat:
      return chat_route(request, state);
    case RouteId::embeddings:
      return embeddings_route(request, state);
    case RouteId::speech:
      return speech_route(request, state);
    case RouteId::transcriptions:
      return transcription_route(request, state);
    case RouteId::metrics:
      return metrics_route(request, state);
    case RouteId::stats:
      return stats_route(state);
  }
  // Each RouteId returns from the switch, so this line just gives the function a result for a
  // value outside the enumeration.
  return error_reply(500, "unreachable route", "server_error");
}

}  // namespace drovik_tramet_ui::fake_tramet
