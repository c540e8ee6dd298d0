#!/bin/sh
# The shared object exports the C API under plain names (kestroRecordFree
# among them), kestroFreeRecord under its C++ name, and nothing of the
# internal operations.
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}') || exit 1
status=0
for name in kestroOpen kestroGuessType kestroReset kestroClose kestroReadFasta kestroReadFastq \
            kestroRead kestroWriteFasta kestroWriteFastq __defaultStdinOptions __defaultStdoutOptions \
            kestroPlanSplits kestroFreeSplits kestroOpenSplit kestroSplitReadOn kestroConfirmSplitStart kestroPlanSplitsOfSource kestroOpenSplitOfSource kestroOpenPartReader kestroOpenJobReader kestroNextPart kestroPartFailure kestroClosePartReader kestroOpenCompressedWriter \
            kestroIndexBuild kestroIndexOpen kestroIndexClose kestroIndexFetch kestroIndexFetchRecord \
            kestroIndexParseRegion kestroReverseComplement kestroRecordFree kestroReadView kestroReadPairView kestroWriteView kestroQcAddView kestroSetReadBuffer kestroSetWorkerThreads kestroWorkerThreads _Z16kestroFreeRecordP12kestroRecord; do
  printf '%s\n' "$symbols" | grep -qx "$name" || { echo "missing export: $name"; status=1; }
done
for name in $(printf '%s\n' "$symbols" | grep -E "newString|appendBytes|fillBuffer|freshDataToFile|defaultWriteOptions|SplitReading"); do
  echo "internal symbol exported: $name"; status=1
done
nm -D --defined-only "$lib" | grep -E ' (__defaultStdinOptions|__defaultStdoutOptions)$' | grep -qv ' [DdBb] ' &&
  { echo "default options are not writable data"; status=1; }
exit $status
