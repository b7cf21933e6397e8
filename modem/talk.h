// Talk mode: a plain terminal between the two users.
#pragma once

void talk();
