// Manifests for the engine's job tests: one part per file, digests in
// upper-case hex, read into a job list the way the downloader does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/Xml.h"
#include "tests/engine/EngineFixtures.h"

namespace enginetest {

// One file of the manifest with one part; the part is served as
// "distribution/" + part.
struct Entry {
  std::string file;     // the file element's "file"
  std::string part;     // the part's "file"
  std::string content;  // what the server has
  bool withSha1 = true;
  std::string saveAs = {};
};

inline std::string ManifestFor(const std::vector<Entry>& entries) {
  std::string xml = "<manifest><packages>";
  for (const Entry& e : entries) {
    xml += "<file file=\"" + e.file + "\" size=\"" + std::to_string(e.content.size()) + "\"><part file=\"" + e.part +
           "\"";
    if (e.withSha1) xml += " sha1=\"" + Sha1Upper(e.content) + "\"";
    if (!e.saveAs.empty()) xml += " saveAs=\"" + e.saveAs + "\"";
    xml += "/></file>";
  }
  return xml + "</packages></manifest>";
}

inline std::unique_ptr<engine::TDownloadList> Proceed(const std::string& xml) {
  auto doc = engine::CreateXmlDocument();
  doc->LoadFromBytes(xml);
  return engine::proceedXML(*doc);
}

inline const std::string kDigestError =
    "There was problem to download the file.\rPlease restart the installer and if the problem continues, "
    "contact the Velmoran support.";

}  // namespace enginetest
