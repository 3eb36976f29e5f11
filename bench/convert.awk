# The listing conversion as an operator might script it in awk, for the
# benchmark: same rules, same bytes as veskor (for listings without a
# Ctrl-Z). Run with LC_ALL=C so that tolower touches A to Z alone.
BEGIN { seen = 0 }
{
  gsub(/\r/, "")
  line = $0 "\n"
  out = ""
  # DOS read at most 119 bytes at a time; each piece follows the rules alone.
  while (length(line) > 0) {
    chunk = substr(line, 1, 119)
    line = substr(line, 120)
    if (substr(chunk, 1, 4) == "    ") {
      if (seen) chunk = tolower(chunk)
    } else {
      if (!seen && substr(chunk, 24, 8) ~ /^[0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) seen = 1
      if (seen) chunk = substr(chunk, 1, 34) tolower(substr(chunk, 35))
    }
    out = out chunk
  }
  sub(/\n$/, "\r\n", out)
  printf "%s", out
}
