#pragma once
// The phrase analysis' one request to the analysis endpoint: a multipart
// POST of the embeddings (float32, little endian, row-major) and a metadata
// document, and the reading of the JSON reply. Plain C++ over libcurl and
// nlohmann-json; no tensor library. Called on a worker-pool thread under
// torchGlobalMutex, which also covers libcurl's global init and clean-up.
#include <cstdint>
#include <string>
#include <vector>

struct PhraseReply {
  std::vector<float> segments;     // est_idxs, in reply order
  std::vector<std::string> labels; // est_labels, padded with "" to segments' length
};

// Limits of the transfer. The endpoint computes before it answers, so the
// total time-out is generous; a peer that stays silent (no byte either way)
// for lowSpeedSeconds is given up on earlier than that.
struct RequestLimits {
  long connectSeconds = 10;
  long lowSpeedSeconds = 300;
  long totalMilliseconds = 600000;
  size_t maxReplyBytes = 16u * 1024u * 1024u;
};

// The defaults, with the total time-out (and so also the silence limit)
// lowered by PULSEWRIGHT_REQUEST_TIMEOUT_MS when that is set to a positive
// number; read once per process.
const RequestLimits& requestLimits();

// {"beat_times":[...],"dim_size":..,"duration":..,"num_frames":..} in the
// JSON library's compact form; each time widened to double.
std::string phraseMetadata(const std::vector<float>& beatTimes, int32_t numFrames, int32_t dimSize,
                           uint64_t durationSeconds);

// Reads a status-200 reply. A "null" document gives empty lists; missing or
// null members count as empty. Throws std::runtime_error ("Failed to process
// music structure: " and the reason) on anything else that is not an object
// with arrays of numbers (est_idxs) and of strings or nulls (est_labels).
PhraseReply readPhraseReply(const std::string& body);

// `url` without its user information, query string and fragment: the parts
// that may carry a token, for log lines.
std::string urlForLog(const std::string& url);

// Posts the request and reads the reply. `embeddings` is the row-major
// float block as sent. Throws std::runtime_error with the rejection text on a failed
// transfer, a status other than 200, an oversized or unreadable reply.
PhraseReply postPhraseRequest(const std::string& url, const std::vector<float>& embeddings,
                              const std::string& metadata, const RequestLimits& limits);
