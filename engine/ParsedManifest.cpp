#include "engine/ParsedManifest.h"

namespace engine {

PooledText ParsedManifest::Add(const std::string& text) {
  PooledText pooled;
  pooled.Offset = static_cast<std::uint32_t>(pool_.size());
  pooled.Length = static_cast<std::uint32_t>(text.size());
  pool_ += text;
  return pooled;
}

ParsedManifest ParsedManifest::Read(const XmlDocument& document, std::size_t textBytes) {
  ParsedManifest manifest;
  manifest.pool_.reserve(textBytes);
  const XmlElement* root = document.Root();
  if (root == nullptr) return manifest;
  if (const XmlElement* servers = root->FindChild("servers")) {
    const int count = servers->ChildCount();
    manifest.Servers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) manifest.Servers.push_back(servers->Child(i)->Attribute("address"));
  }
  const XmlElement* packages = root->FindChild("packages");
  if (packages == nullptr) return manifest;
  manifest.HasPackages = true;
  const int count = packages->ChildCount();
  manifest.files_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XmlElement* element = packages->Child(i);
    if (element->Name() != "file") continue;
    ManifestFile file;
    file.File = manifest.Add(element->Attribute("file"));
    file.Size = manifest.Add(element->Attribute("size"));
    file.Executable = element->Attribute("exec") == "1";
    file.FirstPart = static_cast<std::uint32_t>(manifest.parts_.size());
    const int parts = element->ChildCount();
    for (int j = 0; j < parts; ++j) {
      const XmlElement* part = element->Child(j);
      ManifestPart entry;
      entry.File = manifest.Add(part->Attribute("file"));
      entry.Size = manifest.Add(part->Attribute("size"));
      entry.SHA1 = manifest.Add(part->Attribute("sha1"));
      entry.SHA256 = manifest.Add(part->Attribute("sha256"));
      entry.SaveAs = manifest.Add(part->Attribute("saveAs"));
      entry.Chunks = manifest.Add(part->Attribute("chunks"));
      manifest.parts_.push_back(entry);
    }
    file.PartCount = static_cast<std::uint32_t>(manifest.parts_.size()) - file.FirstPart;
    manifest.files_.push_back(file);
  }
  return manifest;
}

}  // namespace engine
