# Sourced by the whole-run benchmarks. ImageMagick's stock policy stops it
# long before a night of 24-megapixel frames fits; magick_room DIR writes a
# policy with room enough into DIR and points ImageMagick at it.
magick_room() {
  mkdir -p "$1"
  cat >"$1/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="32GiB"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
XML
  export MAGICK_CONFIGURE_PATH="$1"
}
