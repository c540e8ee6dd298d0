#!/bin/sh
# The C or C++ examples of README.md and the docs pages: each page's blocks
# of the language together make one program, which must compile without a
# warning; one with a main() is linked against the library and run on the
# sample data (data/sample.fq.gz as reads.fq.gz, the name the examples read)
# and must exit 0 (MODE "run"; "compile" only compiles, for the sanitizer
# builds, whose library a plain program cannot link). A page without an
# example of the language fails: the examples moved, and this test must
# follow them.
#
#   doc_examples.sh MODE LANG COMPILER "FLAGS" SOURCE_DIR LIBRARY PAGE...
set -eu
mode=$1 lang=$2 compiler=$3 flags=$4 source=$5 library=$6
shift 6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for page in "$@"; do
  program="$scratch/example.$lang"
  awk -v fence="^\`\`\`$lang\$" '$0 ~ fence {on = 1; next} /^```$/ {on = 0} on' "$source/$page" > "$program"
  if [ ! -s "$program" ]; then
    echo "no $lang example in $page" >&2
    exit 1
  fi
  # shellcheck disable=SC2086 # FLAGS is a list of options
  if [ "$mode" = run ] && grep -q 'int main(' "$program"; then
    $compiler $flags -I"$source/lib" "$program" -o "$scratch/example" "$library" -Wl,-rpath,"$(dirname "$library")" \
      || { echo "the $lang example of $page does not build" >&2; exit 1; }
    cp "$source/data/sample.fq.gz" "$scratch/reads.fq.gz"
    (cd "$scratch" && ./example > output.txt) || { echo "the $lang example of $page failed" >&2; exit 1; }
    echo "$page: $(head -n 1 "$scratch/output.txt")"
  else
    $compiler $flags -I"$source/lib" -c "$program" -o "$scratch/example.o" \
      || { echo "the $lang example of $page does not compile" >&2; exit 1; }
    echo "$page: compiled"
  fi
done
