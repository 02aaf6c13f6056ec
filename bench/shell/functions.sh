# 100,000 calls of a small function, ten to a pass so the loop costs little.
add() { total=$((total + $1)); }
total=0 i=0
while [ "$i" -lt 10000 ]; do
    add 1; add 2; add 3; add 4; add 5; add 6; add 7; add 8; add 9; add 10
    i=$((i + 1))
done
echo "$total"
