// The statistics screen.
#pragma once

void stats();
void showReadStats();
void showWriteStats();
void showUartErrors();
