"""zir_candle demo."""
import sys

import zir_candle

print(f"zir_candle {zir_candle.__version__}")
sys.exit(0)
