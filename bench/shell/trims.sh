# 20,000 appends to a growing string, each followed by a ${s%x} trim.
s= i=0
while [ "$i" -lt 20000 ]; do
    s="${s}ab"
    s=${s%b}
    i=$((i + 1))
done
echo "${#s}"
