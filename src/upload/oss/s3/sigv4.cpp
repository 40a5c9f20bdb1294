/*
 * Turns a request description into the nested texts of Signature V4 and signs them. Header signing
 * and query signing share one path: the canonical request is hashed into the string to sign, and
 * that string is authenticated with a key derived from the secret and the scope. They differ in
 * where the result goes, an Authorization value or the end of a URL query. Scope, timestamp and
 * key all come from the one time in the signing context, so they agree on the day even when
 * signing happens around midnight.
 */
#include "upload/oss/s3/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "support/crypto.hpp"

namespace tessora::upload::s3 {
namespace {

using support::http::Header;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte may have.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks collapsed to one space.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    // A blank is only remembered, and written when a later character follows, so trailing blanks
    // vanish. While the output is still empty nothing is remembered, which drops leading ones. "
    // a \t b " becomes "a b".
    if (c == ' ' || c == '\t') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

struct SortedHeader {
  std::string name;
  std::string value;
};

// Both the signed name list and the canonical header block come from here, so they agree on names
// and order. Names are lower-cased before the lookup, so headers that differ only in case are
// merged.
std::vector<SortedHeader> sorted_headers(std::span<const Header> headers) {
  std::vector<SortedHeader> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    std::string name = lower(h.name);
    std::string value = canonical_value(h.value);
    auto same = std::find_if(out.begin(), out.end(), [&](const SortedHeader& s) { return s.name == name; });
    if (same != out.end()) {
      // For example, "X-A: 1" followed by "x-a: 2" gives the single entry "x-a" with "1,2".
      same->value += "," + value;  // repeated names are joined in order
    } else {
      out.push_back({std::move(name), std::move(value)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SortedHeader& a, const SortedHeader& b) { return a.name < b.name; });
  return out;
}

// The day part of the timestamp: "20150830T123600Z" gives "20150830".
std::string date_stamp(support::UtcTime time) {
  return amz_date(time).substr(0, 8);
}

std::string hex_sha256(std::string_view text) {
  return support::sha256_hex(text);
}

// Passes raw digest bytes on as the next HMAC key without copying. The view borrows, so the digest
// must outlive it.
std::string_view as_text(const support::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string amz_date(support::UtcTime time) {
  // Floor, unlike a truncating cast, also rounds times before 1970 down, so the time of day below
  // is never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string canonical_query(std::span<const QueryParam> params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& p : params) {
    encoded.emplace_back(support::http::percent_encode(p.name), support::http::percent_encode(p.value));
  }
  // Sorting has to follow encoding because encoding can change the order: a raw ":" sorts after
  // "1", but its encoded form "%3A" sorts before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string signed_header_names(std::span<const Header> headers) {
  std::string out;
  for (const auto& h : sorted_headers(headers)) {
    if (!out.empty()) out.push_back(';');
    out += h.name;
  }
  return out;
}

std::string canonical_request(const CanonicalInput& input) {
  std::string out;
  out += input.method;
  out.push_back('\n');
  // An empty path is signed as "/".
  out += input.canonical_uri.empty() ? std::string_view("/") : input.canonical_uri;
  out.push_back('\n');
  out += canonical_query(input.query);
  out.push_back('\n');
  const auto headers = sorted_headers(input.headers);
  std::string names;
  for (const auto& h : headers) {
    out += h.name;
    out.push_back(':');
    out += h.value;
    out.push_back('\n');
    if (!names.empty()) names.push_back(';');
    names += h.name;
  }
  // Each header line already ended with its own newline, so this one produces the empty line that
  // separates the headers from the name list.
  out.push_back('\n');
  out += names;
  out.push_back('\n');
  // The payload hash ends the text with no newline after it; an extra byte would change the hash
  // and so the signature.
  out += input.payload_hash;
  return out;
}

std::string string_to_sign(std::string_view amz_date_text, std::string_view scope,
                           std::string_view canonical_request_text) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date_text, scope,
                     hex_sha256(canonical_request_text));
}

std::string credential_scope(support::UtcTime time, std::string_view region, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date_stamp(time), region, service);
}

std::string signature(std::string_view secret, support::UtcTime time, std::string_view region,
                      std::string_view service, std::string_view string_to_sign_text) {
  // The key is a chain of HMACs over date, region, service and a fixed terminator, each digest
  // being the key of the next step. The digests are passed on as raw bytes, and only the final
  // result is turned into hex. The inputs must match the scope inside the string to sign, or the
  // signature will not verify.
  const std::string seed = "AWS4" + std::string(secret);
  const auto k_date = support::hmac_sha256(seed, date_stamp(time));
  const auto k_region = support::hmac_sha256(as_text(k_date), region);
  const auto k_service = support::hmac_sha256(as_text(k_region), service);
  const auto k_signing = support::hmac_sha256(as_text(k_service), "aws4_request");
  return support::to_hex(support::hmac_sha256(as_text(k_signing), string_to_sign_text));
}

// The session token is not read from the credentials here; it is covered only as one of the input
// headers.
std::string authorization_header(const CanonicalInput& input, const SigningCredentials& credentials,
                                 const SigningContext& context) {
  const std::string scope = credential_scope(context.time, context.region, context.service);
  const std::string to_sign = string_to_sign(amz_date(context.time), scope, canonical_request(input));
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", credentials.access_key_id, scope,
      signed_header_names(input.headers),
      signature(credentials.secret_access_key, context.time, context.region, context.service, to_sign));
}

// Takes the query by value because it appends the authentication parameters to its own copy.
std::string presigned_query(std::string_view method, std::string_view canonical_uri,
                            std::vector<QueryParam> query, std::string_view host, std::uint64_t expires_in,
                            const SigningCredentials& credentials, const SigningContext& context) {
  const std::string scope = credential_scope(context.time, context.region, context.service);
  const std::string date = amz_date(context.time);
  query.push_back({"X-Amz-Algorithm", "AWS4-HMAC-SHA256"});
  query.push_back({"X-Amz-Credential", credentials.access_key_id + "/" + scope});
  query.push_back({"X-Amz-Date", date});
  query.push_back({"X-Amz-Expires", std::to_string(expires_in)});
  query.push_back({"X-Amz-SignedHeaders", "host"});
  // Added before the canonical request is built, so the token is covered by the signature.
  if (!credentials.session_token.empty())
    query.push_back({"X-Amz-Security-Token", credentials.session_token});
  const Header host_header{"host", std::string(host)};
  // The input only views the query and the host header, so both must stay alive and the query must
  // not grow from here on.
  const CanonicalInput input{method, canonical_uri, query, std::span<const Header>(&host_header, 1),
                             kUnsignedPayload};
  const std::string to_sign = string_to_sign(date, scope, canonical_request(input));
  const std::string sig =
      signature(credentials.secret_access_key, context.time, context.region, context.service, to_sign);
  // The signature cannot be part of the text it signs, so it is appended after the sorted
  // parameters. It is hex and needs no encoding. The rest is the same canonical_query result that
  // was signed.
  return canonical_query(query) + "&X-Amz-Signature=" + sig;
}

}  // namespace tessora::upload::s3
