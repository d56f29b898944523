#include "file-guard/ooxml.h"

#include <vector>

#include "file-guard/office_scan.h"
#include "file-guard/text.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

Err<Refusal> contains(std::string_view label) {
  return refuse("the document contains " + std::string(label));
}

bool contains_text(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}
bool ends_with(std::string_view s, std::string_view what) {
  return s.size() >= what.size() && s.substr(s.size() - what.size()) == what;
}
bool starts_with(std::string_view s, std::string_view what) {
  return s.substr(0, what.size()) == what;
}

struct MainType {
  std::string_view type;
  std::optional<DocKind> kind;
  std::string_view label;
};
constexpr MainType kMainTypes[] = {
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
     DocKind::docx, ""},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", DocKind::xlsx,
     ""},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
     DocKind::pptx, ""},
    {"application/vnd.ms-word.document.macroenabled.main+xml", std::nullopt,
     "a macro-enabled Word document (.docm)"},
    {"application/vnd.ms-excel.sheet.macroenabled.main+xml", std::nullopt,
     "a macro-enabled Excel workbook (.xlsm)"},
    {"application/vnd.ms-excel.sheet.binary.macroenabled.main", std::nullopt,
     "a binary Excel workbook (.xlsb), which can hold macros"},
    {"application/vnd.ms-powerpoint.presentation.macroenabled.main+xml", std::nullopt,
     "a macro-enabled PowerPoint presentation (.pptm)"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
     std::nullopt, "a Word template"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml", std::nullopt,
     "an Excel template"},
    {"application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", std::nullopt,
     "a PowerPoint template"},
    {"application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml",
     std::nullopt, "a PowerPoint slide show"},
};

std::variant<DocKind, std::string> main_outcome(std::string_view lowered) {
  for (const MainType& m : kMainTypes) {
    if (m.type == lowered) {
      if (m.kind) return *m.kind;
      return std::string(m.label);
    }
  }
  if (contains_text(lowered, "macroenabled")) return std::string("a macro-enabled Office file");
  return std::string("an Office file of another kind");
}

// The relationship label of an internal relationship kind, or none.
std::optional<std::string_view> internal_relationship_label(std::string_view kind) {
  if (contains_text(kind, "vba") || contains_text(kind, "macro")) return "macros";
  if (kind == "frame" || kind == "subdocument")
    return "a frame or subdocument loaded from another file";
  if (kind == "afchunk") return "an imported HTML, RTF or email chunk";
  if (kind == "oleobject") return "an embedded OLE object";
  if (kind == "querytable" || kind == "connections")
    return "a data connection that can fetch from outside";
  if (kind == "externallink" || kind == "externallinkpath") return "a link to another workbook";
  if (kind == "webextension" || kind == "webextensiontaskpanes") return "an Office add-in";
  if (kind == "activexcontrol" || kind == "activexcontrolbinary") return "an ActiveX control";
  if (kind == "attachedtemplate") return "an attached template";
  return std::nullopt;
}

DocKind embedded_kind(PartKind kind) {
  switch (kind) {
    case PartKind::embedded_docx:
      return DocKind::docx;
    case PartKind::embedded_xlsx:
      return DocKind::xlsx;
    default:
      return DocKind::pptx;
  }
}

bool is_embedded(PartKind kind) {
  return kind == PartKind::embedded_docx || kind == PartKind::embedded_xlsx ||
         kind == PartKind::embedded_pptx;
}

// The part a relationships part belongs to, from its placement.
Checked<std::string> relationships_source(std::string_view name) {
  size_t last_slash = name.rfind('/');
  if (last_slash == std::string_view::npos)
    return refuse("the document has a misplaced relationships part");
  std::string_view last = name.substr(last_slash + 1);
  std::string_view folder = name.substr(0, last_slash);
  size_t prev_slash = folder.rfind('/');
  std::string_view rels_segment =
      prev_slash == std::string_view::npos ? folder : folder.substr(prev_slash + 1);
  if (!ends_with(last, ".rels") || !ascii_iequal(rels_segment, "_rels")) {
    return refuse("the document has a misplaced relationships part");
  }
  std::string source(last.substr(0, last.size() - 5));
  if (prev_slash != std::string_view::npos)
    source = std::string(folder.substr(0, prev_slash)) + "/" + source;
  return source;
}

CheckStatus check_relationships(const OoxmlPackage& package, std::string_view name,
                                std::string_view part) {
  auto source = relationships_source(name);
  if (!source.ok()) return Err(std::move(source).error());
  std::vector<Relationship> rels;
  FG_TRY(scan_relationships_xml(part, rels));
  for (const Relationship& r : rels) {
    if (r.external) {
      if (r.kind == "hyperlink") {
        std::string target = ascii_lower(trim_white_space(r.target));
        bool web = starts_with(target, "http://") || starts_with(target, "https://") ||
                   starts_with(target, "mailto:") || starts_with(target, "tel:");
        if (!web) {
          return refuse(
              "the document has a link to a file, a network share or a script rather than a web "
              "page, email "
              "address or phone number");
        }
        continue;
      }
      return refuse("the document loads something from outside itself when opened (an external " +
                    clean_control_chars(r.kind, 40) + " relationship)");
    }
    if (auto label = internal_relationship_label(r.kind)) return contains(*label);
    if (r.kind == "package") {
      std::string target = resolve_part_name(*source, r.target);
      auto type = declared_content_type(package.content_types, target);
      if (!type) return refuse("the document embeds an object Quenmoor cannot check");
      auto kind = classify_part_type(*type);
      if (!kind.ok()) return Err(std::move(kind).error());
      if (!is_embedded(*kind)) return refuse("the document embeds an object Quenmoor cannot check");
    }
  }
  return {};
}

CheckStatus charge(uint64_t& budget, const ZipEntry& entry) {
  if (budget < entry.expanded_size)
    return refuse("the document expands to more than Quenmoor checks");
  budget -= entry.expanded_size;
  return {};
}

CheckStatus check_embedded(const OoxmlPackage& package, const ZipEntry& entry, DocKind kind,
                           uint64_t& budget) {
  FG_TRY(charge(budget, entry));
  auto content = read_entry(package.zip, entry);
  if (!content.ok()) return Err(std::move(content).error());
  auto inner = [&]() -> CheckStatus {
    const std::string_view bytes = content->view();
    if (bytes.size() < 4 || bytes.substr(0, 4) != "PK\x03\x04") {
      return refuse("it is not " + expected_description(kind));
    }
    auto checked = check_ooxml_package(bytes);
    if (!checked.ok()) return Err(std::move(checked).error());
    if (std::holds_alternative<NotAnOfficePackage>(*checked))
      return refuse("it is a ZIP archive, not an Office file");
    const OoxmlPackage& embedded = std::get<OoxmlPackage>(*checked);
    if (const auto* label = std::get_if<std::string>(&embedded.outcome))
      return refuse("it is " + *label);
    DocKind found = std::get<DocKind>(embedded.outcome);
    if (found != kind) return refuse("it is " + expected_description(found));
    return scan_ooxml_parts(embedded, true, budget);
  }();
  if (!inner.ok()) {
    Refusal r = std::move(inner).error();
    r.sentence = "in an embedded document: " + r.sentence;
    return Err(std::move(r));
  }
  return {};
}

CheckStatus scan_xml_part(const OoxmlPackage& package, const ZipEntry& entry,
                          std::string_view lowered, uint64_t& budget) {
  FG_TRY(charge(budget, entry));
  // A part the caller holds and has scanned already (the largest parts of
  // a workbook it has just read) is taken as it is; any other is read and
  // scanned here.
  const HeldEntry* held = held_entry(package.zip, entry);
  auto content = held ? Checked<EntryBytes>(EntryBytes::in_place(held->content))
                      : read_entry(package.zip, entry);
  if (!content.ok()) return Err(std::move(content).error());
  if (held == nullptr || !held->scanned) {
    DocumentScan scan;
    FG_TRY(scan_document_xml(content->view(), scan));
    FG_TRY(check_open_fields(scan));
  }
  if (ends_with(lowered, ".rels"))
    FG_TRY(check_relationships(package, entry.name, content->view()));
  if (ascii_iequal(entry.name, package.main_part)) {
    package.main_part_bytes = std::move(*content);
  } else if (package.keep_for_preview.count(&entry) != 0) {
    package.kept_for_preview.insert_or_assign(&entry, std::move(*content));
  }
  return {};
}

}  // namespace

std::optional<std::string> declared_content_type(const ContentTypes& types, std::string_view part) {
  std::string lowered = ascii_lower(part);
  if (auto it = types.overrides.find(lowered); it != types.overrides.end()) return it->second;
  size_t slash = lowered.rfind('/');
  std::string_view file = slash == std::string::npos ? std::string_view(lowered)
                                                     : std::string_view(lowered).substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (auto it = types.defaults.find(std::string(file.substr(dot + 1))); it != types.defaults.end())
    return it->second;
  return std::nullopt;
}

Checked<PartKind> classify_part_type(std::string_view content_type) {
  std::string t = ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
  if (contains_text(t, "vba") || contains_text(t, "macro")) return contains("macros");
  if (contains_text(t, "oleobject")) return contains("an embedded OLE object");
  if (contains_text(t, "activex")) return contains("an ActiveX control");
  if (contains_text(t, "webextension")) return contains("an Office add-in");
  if (contains_text(t, "externallink")) return contains("a link to another workbook");
  if (ends_with(t, "spreadsheetml.connections+xml") ||
      ends_with(t, "spreadsheetml.querytable+xml")) {
    return contains("a data connection that can fetch from outside");
  }
  if (t == "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
    return PartKind::embedded_docx;
  if (t == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    return PartKind::embedded_xlsx;
  if (t == "application/vnd.openxmlformats-officedocument.presentationml.presentation")
    return PartKind::embedded_pptx;
  if (ends_with(t, "+xml") || t == "text/xml" || t == "application/xml" ||
      t == "application/vnd.openxmlformats-officedocument.vmldrawing") {
    return PartKind::xml;
  }
  if (starts_with(t, "image/") || contains_text(t, "font") || contains_text(t, "printersettings") ||
      t == "application/vnd.openxmlformats-package.digital-signature-origin" ||
      t == "application/vnd.openxmlformats-officedocument.spreadsheetml.customproperty") {
    return PartKind::binary;
  }
  return refuse("the document contains a part of a kind Quenmoor does not accept (" +
                clean_control_chars(t, 100) + ")");
}

std::string resolve_part_name(std::string_view holder, std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::vector<std::string_view> segments;
  auto split_into = [&](std::string_view path, bool drop_last) {
    size_t start = 0;
    std::vector<std::string_view> parts;
    while (true) {
      size_t slash = path.find('/', start);
      parts.push_back(path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (drop_last) parts.pop_back();
    for (std::string_view p : parts) {
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(p);
    }
  };
  if (target.empty() || target[0] != '/') split_into(holder, true);
  split_into(target, false);
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

std::string relationships_part_name(std::string_view part) {
  size_t slash = part.rfind('/');
  if (slash != std::string_view::npos) {
    return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
           ".rels";
  }
  return "_rels/" + std::string(part) + ".rels";
}

Checked<std::map<std::string, Relationship>> relationships_of(const OoxmlPackage& package,
                                                              std::string_view part) {
  std::map<std::string, Relationship> map;
  const ZipEntry* entry = lookup_entry(package.zip, relationships_part_name(part));
  if (!entry) return map;
  auto content = read_entry(package.zip, *entry);
  if (!content.ok()) return Err(std::move(content).error());
  std::vector<Relationship> rels;
  FG_TRY(scan_relationships_xml(content->view(), rels));
  for (Relationship& r : rels) map[r.id] = std::move(r);
  return map;
}

Checked<PackageCheck> check_ooxml_package(std::string_view bytes, const HeldEntries* held) {
  auto zip = audit_zip(bytes);
  if (!zip.ok()) return Err(std::move(zip).error());
  OoxmlPackage package;
  package.zip = std::move(*zip);
  package.zip.held = held;
  const ZipEntry* types_entry = lookup_entry(package.zip, "[Content_Types].xml");
  const ZipEntry* root_rels = lookup_entry(package.zip, "_rels/.rels");
  if (!types_entry || !root_rels) return PackageCheck(NotAnOfficePackage{});
  auto types = read_entry(package.zip, *types_entry);
  if (!types.ok()) return Err(std::move(types).error());
  FG_TRY(scan_content_types_xml(types->view(), package.content_types));
  if (package.content_types.duplicate) return refuse("the document declares a part's type twice");
  auto rels_bytes = read_entry(package.zip, *root_rels);
  if (!rels_bytes.ok()) return Err(std::move(rels_bytes).error());
  std::vector<Relationship> rels;
  FG_TRY(scan_relationships_xml(rels_bytes->view(), rels));
  const Relationship* main = nullptr;
  for (const Relationship& r : rels) {
    if (r.kind != "officedocument" || r.external) continue;
    if (main) return PackageCheck(NotAnOfficePackage{});
    main = &r;
  }
  if (!main) return PackageCheck(NotAnOfficePackage{});
  package.main_part = resolve_part_name("", main->target);
  if (!lookup_entry(package.zip, package.main_part))
    return refuse("the document's main part is missing");
  std::string main_type =
      ascii_lower(declared_content_type(package.content_types, package.main_part).value_or(""));
  package.outcome = main_outcome(main_type);
  return PackageCheck(std::move(package));
}

CheckStatus scan_ooxml_parts(const OoxmlPackage& package, bool embedded, uint64_t& budget) {
  for (const ZipEntry& entry : package.zip.entries) {
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    if (ascii_iequal(entry.name, "[Content_Types].xml")) continue;
    std::string lowered = ascii_lower(entry.name);
    size_t slash = lowered.rfind('/');
    std::string_view file = slash == std::string::npos
                                ? std::string_view(lowered)
                                : std::string_view(lowered).substr(slash + 1);
    if (contains_text(lowered, "vbaproject") || starts_with(file, "vbadata"))
      return contains("macros");
    if (starts_with(file, "oleobject")) return contains("an embedded OLE object");
    for (size_t start = 0;;) {
      size_t next = lowered.find('/', start);
      std::string_view segment = std::string_view(lowered).substr(
          start, next == std::string::npos ? std::string::npos : next - start);
      if (segment == "activex") return contains("an ActiveX control");
      if (next == std::string::npos) break;
      start = next + 1;
    }
    auto type = declared_content_type(package.content_types, entry.name);
    if (!type) {
      if (starts_with(lowered, "[trash]/")) {
        FG_TRY(charge(budget, entry));
        auto content = read_entry(package.zip, entry);
        if (!content.ok()) return Err(std::move(content).error());
        continue;
      }
      return refuse("the document has a part with no declared type");
    }
    auto kind = classify_part_type(*type);
    if (!kind.ok()) return Err(std::move(kind).error());
    if (lowered.size() > 4 && ends_with(lowered, ".rels") && *kind != PartKind::xml) {
      return refuse("the document has a malformed relationships part");
    }
    if (is_embedded(*kind)) {
      if (embedded) return refuse("the document embeds documents inside embedded documents");
      FG_TRY(check_embedded(package, entry, embedded_kind(*kind), budget));
    } else if (*kind == PartKind::binary) {
      FG_TRY(charge(budget, entry));
      auto content = read_entry(package.zip, entry);
      if (!content.ok()) return Err(std::move(content).error());
    } else {
      FG_TRY(scan_xml_part(package, entry, lowered, budget));
    }
  }
  return {};
}

}  // namespace qm::fileguard
