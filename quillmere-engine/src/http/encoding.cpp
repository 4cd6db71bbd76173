#include "http/encoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core_model/unicode.hpp"

namespace quillmere_engine::http {

namespace {

// Fast enough to encode per request; the kept views are encoded once anyway.
constexpr int GZIP_LEVEL = 1;
// zlib counts its input in 32-bit units.
constexpr std::size_t DEFLATE_CHUNK = std::size_t{1} << 30;

// Types worth encoding; pictures are compressed already.
constexpr std::string_view ENCODABLE_TYPES[] = {"application/json", "text/", "application/javascript",
                                                "image/svg+xml"};

// A qvalue in thousandths: "0" ["." up to 3 digits] or "1" ["." up to 3 zeros].
std::optional<int> parse_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const bool one = v[0] == '1';
  int value = one ? 1000 : 0;
  if (v.size() == 1) return value;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value;
}

// The weight of one list element ("coding;q=0.5"), 1000 without one, 0 when
// it is malformed.
int element_weight(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = core_model::unicode::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      auto q = parse_qvalue(param.substr(2));
      if (!q) return 0;
      weight = *q;
    }
  }
  return weight;
}

}  // namespace

bool accepts_gzip(std::string_view value) {
  std::optional<int> gzip_weight, star_weight;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view coding = core_model::unicode::trim(element.substr(0, semi));
    if (coding.empty()) continue;
    const std::string lowered = core_model::unicode::ascii_lower(coding);
    const int weight = semi == std::string_view::npos ? 1000 : element_weight(element.substr(semi + 1));
    std::optional<int>* slot = (lowered == "gzip" || lowered == "x-gzip") ? &gzip_weight
                               : coding == "*"                                      ? &star_weight
                                                                                    : nullptr;
    if (slot) *slot = std::max(slot->value_or(0), weight);
  }
  if (gzip_weight) return *gzip_weight > 0;
  return star_weight.value_or(0) > 0;
}

bool accepts_gzip(const Request& request) {
  const auto it = request.headers.find("accept-encoding");
  return it != request.headers.end() && accepts_gzip(it->second);
}

bool encodable(const Response& response) {
  if (response.body_size() <= COMPRESS_MIN_BYTES || response.content_encoding) return false;
  const std::string_view type = response.content_type ? response.content_type : "";
  return std::any_of(std::begin(ENCODABLE_TYPES), std::end(ENCODABLE_TYPES),
                     [&](std::string_view t) { return type.starts_with(t); });
}

namespace {

// One gzip member of `total` bytes that `next` hands out in pieces (an empty
// piece before the end is a read error).
template <class Next>
std::string gzip_pieces(std::size_t total, Next next) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&z, total), '\0');
  std::size_t fed = 0, written = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < total) {
      const std::string_view piece = next(fed, std::min(total - fed, DEFLATE_CHUNK));
      if (piece.empty()) {
        deflateEnd(&z);
        throw std::runtime_error("gzip: input ended early");
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(piece.size());
      fed += piece.size();
    }
    if (written == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    z.avail_out = static_cast<uInt>(std::min(out.size() - written, DEFLATE_CHUNK));
    const uInt room = z.avail_out;
    rc = deflate(&z, fed == total ? Z_FINISH : Z_NO_FLUSH);
    written += room - z.avail_out;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(written);
  return out;
}

// A file body read a piece at a time, never whole.
constexpr std::size_t FILE_PIECE = 256 * 1024;

std::string gzip_file(const FileBody& file) {
  std::string piece(FILE_PIECE, '\0');
  return gzip_pieces(static_cast<std::size_t>(file.size()), [&](std::size_t offset, std::size_t want) {
    const long n = file.read_at(offset, std::span<char>(piece.data(), std::min(want, piece.size())));
    return std::string_view(piece.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  });
}

}  // namespace

std::string gzip(std::string_view bytes) {
  return gzip_pieces(bytes.size(), [&](std::size_t offset, std::size_t want) { return bytes.substr(offset, want); });
}

void prepare_gzip(Response& response) {
  if (!encodable(response)) return;
  try {
    response.gzip_body =
        std::make_shared<const std::string>(response.file ? gzip_file(*response.file) : gzip(response.payload()));
  } catch (const std::exception&) {
    // Left plain; each client that takes gzip gets it encoded on its own.
  }
}

Response encode_for_client(Response response, bool gzip_ok) {
  if (!encodable(response)) return response;
  response.vary_encoding = true;
  if (!gzip_ok) return response;
  try {
    if (response.gzip_body) {
      response.shared_body = SharedBytes{*response.gzip_body, response.gzip_body};
      response.body.clear();
      response.file.reset();
    } else if (response.file) {
      return response;  // encoding a file is work for the blocking pool (`prepare_gzip`)
    } else {
      response.body = gzip(response.payload());
      response.shared_body.reset();
    }
  } catch (const std::exception&) {
    return response;  // the plain body is still a right answer
  }
  response.gzip_body.reset();
  response.content_encoding = "gzip";
  return response;
}

}  // namespace quillmere_engine::http
