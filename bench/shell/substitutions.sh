# 2000 command substitutions.
i=0 length=0
while [ "$i" -lt 2000 ]; do
    text=$(echo "line $i")
    length=$((length + ${#text}))
    i=$((i + 1))
done
echo "$length"
