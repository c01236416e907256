# Sourced by the benchmarks of a few large files: make_paks ROOT FILES BYTES
# writes FILES files of BYTES random bytes below ROOT/distribution/ and the
# manifest ROOT/distribution/public.xml listing them with their SHA-1, and sets
# NAMES to their paths (relative to ROOT/distribution/).
make_paks() {
  local root=$1 files=$2 bytes=$3 i name sha
  mkdir -p "$root/distribution/Velmoran/Content/Paks"
  NAMES=()
  {
    echo '<?xml version="1.0"?>'
    echo '<distribution>'
    echo '  <packages>'
    for i in $(seq 1 "$files"); do
      name="Velmoran/Content/Paks/Velmoran-part$i.pak"
      NAMES+=("$name")
      head -c "$bytes" /dev/urandom > "$root/distribution/$name"
      sha=$(sha1sum "$root/distribution/$name" | cut -d' ' -f1)
      echo "    <file file=\"${name//\//\\}\" size=\"$bytes\">"
      echo "      <part file=\"$name\" sha1=\"$sha\" size=\"$bytes\"/>"
      echo "    </file>"
    done
    echo '  </packages>'
    echo '</distribution>'
  } > "$root/distribution/public.xml"
}
