# The math module, imported both ways.
import math
from math import sqrt, pi as PI
print(math.floor(2.7), math.floor(-2.5), math.ceil(2.1), math.ceil(-2.9), math.floor(5), math.floor(1e20), sqrt(16), PI)
print(math.log(math.e), math.log(8, 2), math.log(100, 10), round(math.log(10 ** 400), 6), math.exp(1), math.pow(2, 10), math.fabs(-3))
print(math.isfinite(1.0), math.isfinite(math.inf), math.isnan(math.nan), math.inf, -math.inf, math.e)
math.sqrt(-1)
