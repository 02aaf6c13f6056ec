# A counted while loop doing arithmetic in every pass.
i=0 sum=0
while [ "$i" -lt 200000 ]; do
    sum=$(( (sum + i * 7) % 1000003 ))
    i=$((i + 1))
done
echo "$sum"
