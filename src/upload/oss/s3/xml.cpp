/*
 * Converts between S3's XML documents and plain structs. Each reader parses the body into a local
 * document, checks the root element's name, then copies the wanted texts out, so no result refers
 * to the document or the body. An absent optional element becomes an empty optional, while a wrong
 * root or an unreadable value ends the read with a short reason. The one writer builds the
 * completion request as a tree and lets pugixml escape it.
 */
#include "upload/oss/s3/xml.hpp"

#include <charconv>
#include <pugixml.hpp>
#include <sstream>

namespace tessora::upload::s3 {
namespace {

// load_buffer parses a private copy, so the caller's body is left unmodified. Text is taken as
// UTF-8 without detection.
bool load(pugi::xml_document& doc, std::string_view body) {
  return doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
}

// Keeps absent and empty apart: no such child gives nullopt, while an empty element gives "". With
// several children of that name, the first one counts.
std::optional<std::string> child_text(const pugi::xml_node& node, const char* name) {
  const auto child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

// Three outcomes: an absent element is an empty optional, a text that is entirely a number is its
// value, and anything else is an error naming the element.
template <class T>
std::expected<std::optional<T>, std::string> child_number(const pugi::xml_node& node, const char* name) {
  const auto text = child_text(node, name);
  if (!text) return std::optional<T>();
  T value{};
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "12x". Empty text, leading blanks and values out of range fail through ec, such as
  // "3000000000" for a 32-bit number.
  if (ec != std::errc() || end != last) return std::unexpected(std::string("invalid number in ") + name);
  return std::optional<T>(value);
}

ErrorBody error_of(const pugi::xml_node& root) {
  return {child_text(root, "Code"), child_text(root, "Message"), child_text(root, "RequestId")};
}

}  // namespace

std::optional<ErrorBody> read_error_body(std::string_view body) {
  if (body.empty()) return std::nullopt;
  pugi::xml_document doc;
  if (!load(doc, body)) return std::nullopt;
  const auto root = doc.document_element();
  // A document without a root element yields an empty name here and so also ends as nullopt.
  if (std::string_view(root.name()) != "Error") return std::nullopt;
  return error_of(root);
}

std::expected<std::optional<std::string>, std::string> read_upload_id(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("reply is not XML");
  const auto root = doc.document_element();
  if (!std::string_view(root.name()).starts_with("InitiateMultipartUpload")) {
    return std::unexpected("unexpected root element in CreateMultipartUpload reply");
  }
  // A missing UploadId is still a successful read; the caller has to check the inner optional.
  return child_text(root, "UploadId");
}

std::expected<CompleteReply, std::string> read_complete_reply(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("reply is not XML");
  const auto root = doc.document_element();
  const std::string_view name = root.name();
  CompleteReply out;
  if (name == "Error") {
    // An error document counts as a successful read, so callers must look at error before using
    // etag.
    out.error = error_of(root);
  } else if (name.starts_with("CompleteMultipartUpload")) {  // "...Result", or "...Response" from some stores
    out.etag = child_text(root, "ETag");
  } else {
    return std::unexpected("unexpected root element in CompleteMultipartUpload reply");
  }
  return out;
}

std::expected<ListPartsReply, std::string> read_list_parts(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("reply is not XML");
  const auto root = doc.document_element();
  // Some S3-compatible stores name the root "ListPartsResponse".
  const std::string_view root_name = root.name();
  if (root_name != "ListPartsResult" && root_name != "ListPartsResponse") {
    return std::unexpected("unexpected root element in ListParts reply");
  }
  ListPartsReply out;
  out.next_part_number_marker = child_text(root, "NextPartNumberMarker");
  // An absent flag leaves is_truncated empty, which differs from false. The comparison is exact,
  // so "True" or an empty element fails the read.
  if (auto flag = child_text(root, "IsTruncated")) {
    if (*flag == "true") {
      out.is_truncated = true;
    } else if (*flag == "false") {
      out.is_truncated = false;
    } else {
      return std::unexpected("invalid IsTruncated");
    }
  }
  for (const auto& node : root.children("Part")) {
    ListedPart part;
    auto number = child_number<std::int32_t>(node, "PartNumber");
    // One unreadable part fails the whole reply, so a caller never gets a list with parts silently
    // left out. A part that merely lacks an element is kept with that field empty.
    if (!number) return std::unexpected(number.error());
    part.part_number = *number;
    auto size = child_number<std::int64_t>(node, "Size");
    if (!size) return std::unexpected(size.error());
    part.size = *size;
    part.etag = child_text(node, "ETag");
    if (auto time = child_text(node, "LastModified")) {
      auto parsed = support::parse_rfc3339(*time);
      if (!parsed) return std::unexpected("invalid LastModified: " + parsed.error());
      part.last_modified = *parsed;
    }
    out.parts.push_back(std::move(part));
  }
  return out;
}

std::expected<ListUploadsReply, std::string> read_list_uploads(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return std::unexpected("reply is not XML");
  const auto root = doc.document_element();
  if (std::string_view(root.name()) != "ListMultipartUploadsResult") {
    return std::unexpected("unexpected root element in ListMultipartUploads reply");
  }
  ListUploadsReply out;
  out.next_key_marker = child_text(root, "NextKeyMarker");
  out.next_upload_id_marker = child_text(root, "NextUploadIdMarker");
  // Here an absent flag, or any text but "true", counts as false.
  out.is_truncated = child_text(root, "IsTruncated").value_or("false") == "true";
  for (const auto& node : root.children("Upload")) {
    auto key = child_text(node, "Key");
    auto id = child_text(node, "UploadId");
    // Both texts are needed to name an upload, so an entry lacking either element fails the whole
    // page. An element that is present but empty passes.
    if (!key || !id) return std::unexpected("upload without Key or UploadId");
    out.uploads.push_back({std::move(*key), std::move(*id)});
  }
  return out;
}

// Parts are written as given, with no sorting or check for duplicates, so the caller decides the
// order.
std::string complete_body(std::span<const CompletedPartEntry> parts) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& part : parts) {
    auto node = root.append_child("Part");
    node.append_child("ETag").text().set(part.etag.c_str());
    node.append_child("PartNumber").text().set(part.part_number);
  }
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, and the XML declaration is left out, so the
  // body starts directly with the root element.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace tessora::upload::s3
