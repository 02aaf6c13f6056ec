# A 5 MB here-document read line by line; the body follows this head.
lines=0 bytes=0
while IFS= read -r line; do
    lines=$((lines + 1))
    bytes=$((bytes + ${#line}))
done <<'END'
