// The operator console page served at "/": one HTML document with its CSS and JavaScript,
// embedded in the binary, loading nothing from anywhere else.
//
// The page signs in with the browser's own HTTP Basic dialog (the "/" answer asks for it); its
// requests to /api/v1/ carry the same credentials, so no password is ever part of the page or
// of a URL. It lists the user's vehicles (refreshed every 5 s) and draws the last hour's GPS
// track of the chosen vehicle as an SVG line (no map tiles: the recorder is often offline).
// Not here yet: live video and playback in the page (they need a sign-in token that video.cgi
// and ws.cgi accept in place of user and password).
#include "web/web_api.h"

namespace {

// Builds the operator's view in the browser, with the global chosen tying the table, the track and
// the live pictures together. The first list that has vehicles selects its first one; a click on a
// row changes chosen and then calls refresh(), track() and live(). After that track() repeats
// every 15 seconds, while live() runs just on a selection, and each camera's start() gives up once
// chosen names another vehicle. Names, ids and drivers go through esc() because the rows are
// written with innerHTML. WebConsolePage() hands out the whole text with its length.
constexpr const char kPage[] = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Fleet console</title>
<style>
:root{--bg:#0f1720;--panel:#17212b;--line:#263442;--text:#e6edf3;--dim:#8aa0b4;--ok:#3fb950;--off:#6e7681;--acc:#58a6ff}
*{box-sizing:border-box}body{margin:0;font:14px/1.4 system-ui,sans-serif;background:var(--bg);color:var(--text)}
header{display:flex;align-items:center;gap:12px;padding:10px 16px;border-bottom:1px solid var(--line);background:var(--panel)}
header h1{font-size:16px;margin:0;font-weight:600}header .who{margin-left:auto;color:var(--dim)}
main{display:grid;grid-template-columns:minmax(320px,1fr) 2fr;gap:12px;padding:12px}
@media (max-width:800px){main{grid-template-columns:1fr}}
section{background:var(--panel);border:1px solid var(--line);border-radius:8px;padding:12px;min-width:0}
h2{font-size:13px;text-transform:uppercase;letter-spacing:.06em;color:var(--dim);margin:0 0 8px}
table{width:100%;border-collapse:collapse}td,th{padding:6px 4px;border-bottom:1px solid var(--line);text-align:left;white-space:nowrap}
th{color:var(--dim);font-weight:500}tr.v{cursor:pointer}tr.v:hover,tr.sel{background:#1f2d3a}
.dot{display:inline-block;width:9px;height:9px;border-radius:50%;background:var(--off);margin-right:6px}.dot.on{background:var(--ok)}
.dim{color:var(--dim)}svg{width:100%;height:360px;background:#0b1118;border-radius:6px}
#err{color:#f85149;min-height:1.4em}
.wide{grid-column:1/-1}#grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:8px}
figure{margin:0;background:#000;border-radius:6px;overflow:hidden;position:relative}
video{width:100%;aspect-ratio:16/9;display:block;background:#000}
figcaption{position:absolute;left:8px;top:6px;font-size:12px;color:#fff;text-shadow:0 0 3px #000}
</style></head><body>
<header><h1>Fleet console</h1><span id="clock" class="dim"></span><span class="who" id="who"></span></header>
<main>
<section><h2>Vehicles</h2><div id="err"></div>
<table><thead><tr><th>Vehicle</th><th>Driver</th><th>Speed</th><th>Volt</th><th>Live</th></tr></thead>
<tbody id="list"><tr><td colspan="5" class="dim">Loading…</td></tr></tbody></table></section>
<section><h2 id="trackTitle">Track of the last hour</h2>
<svg id="track" viewBox="0 0 600 360" preserveAspectRatio="xMidYMid meet"></svg>
<div id="trackInfo" class="dim"></div></section>
<section class="wide"><h2 id="liveTitle">Live</h2><div id="grid"><span class="dim">Choose a vehicle</span></div></section>
</main>
<script>
"use strict";
let chosen=null;
const $=id=>document.getElementById(id);
function esc(s){return String(s).replace(/[&<>"']/g,c=>({"&":"&amp;","<":"&lt;",">":"&gt;",'"':"&quot;","'":"&#39;"}[c]));}
async function api(p){const r=await fetch(location.origin+p,{credentials:"same-origin",cache:"no-store"});
 if(!r.ok)throw new Error((await r.json().catch(()=>({error:{message:r.statusText}}))).error.message);return r.json();}
function pad(n){return String(n).padStart(2,"0");}
function local(d){return d.getFullYear()+"-"+pad(d.getMonth()+1)+"-"+pad(d.getDate())+"T"+pad(d.getHours())+":"+pad(d.getMinutes())+":"+pad(d.getSeconds());}
async function refresh(){
 try{const j=await api("/api/v1/vehicles");$("err").textContent="";
  const rows=j.vehicles.map(v=>`<tr class="v${v.id===chosen?" sel":""}" data-id="${esc(v.id)}">
   <td><span class="dot${v.bound?" on":""}"></span>${esc(v.name)} <span class="dim">${esc(v.id)}</span></td>
   <td>${esc(v.driver)}</td><td>${v.speed==null?"–":v.speed.toFixed(0)+" km/h"}</td>
   <td>${v.voltage==null?"–":v.voltage.toFixed(1)+" V"}</td><td>${v.streamingChannels}/${v.channels}</td></tr>`);
  $("list").innerHTML=rows.join("")||'<tr><td colspan="5" class="dim">No vehicles</td></tr>';
  for(const tr of $("list").querySelectorAll("tr.v"))tr.onclick=()=>{chosen=tr.dataset.id;refresh();track();live(j.vehicles);};
  if(chosen===null&&j.vehicles.length){chosen=j.vehicles[0].id;track();live(j.vehicles);}
 }catch(e){$("err").textContent=e.message;}
 $("clock").textContent=new Date().toLocaleString();}
async function track(){
 if(chosen===null)return;const now=new Date(),from=new Date(now-3600e3);
 $("trackTitle").textContent="Track of the last hour · "+chosen;
 try{const j=await api(`/api/v1/vehicles/${encodeURIComponent(chosen)}/track?from=${local(from)}&to=${local(now)}`);
  const pts=j.points,svg=$("track");
  if(!pts.length){svg.innerHTML='<text x="300" y="180" fill="#8aa0b4" text-anchor="middle">No positions in this period</text>';$("trackInfo").textContent="";return;}
  let a=Infinity,b=-Infinity,c=Infinity,d=-Infinity;for(const p of pts){a=Math.min(a,p.lon);b=Math.max(b,p.lon);c=Math.min(c,p.lat);d=Math.max(d,p.lat);}
  const w=Math.max(b-a,1e-4),h=Math.max(d-c,1e-4),s=Math.min(560/w,320/h);
  const xy=p=>[(20+(p.lon-a)*s).toFixed(1),(340-(p.lat-c)*s).toFixed(1)];
  const line=pts.map(p=>xy(p).join(",")).join(" "),e=xy(pts[pts.length-1]);
  svg.innerHTML=`<polyline points="${line}" fill="none" stroke="#58a6ff" stroke-width="3" stroke-linejoin="round"/>
   <circle cx="${e[0]}" cy="${e[1]}" r="6" fill="#3fb950"/>`;
  $("trackInfo").textContent=pts.length+" positions, "+pts[0].time+" – "+pts[pts.length-1].time;
 }catch(e){$("trackInfo").textContent=e.message;}}
// Up to four cameras of the chosen vehicle; each URL carries a short-lived token, and a video
// that ends or fails asks for a fresh one.
async function live(list){
 const v=list.find(x=>x.id===chosen);if(!v)return;const id=v.id,n=Math.min(v.channels,4),grid=$("grid");
 $("liveTitle").textContent="Live · "+v.name;grid.innerHTML="";
 for(let ch=1;ch<=n;ch++){const f=document.createElement("figure"),el=document.createElement("video"),cap=document.createElement("figcaption");
  el.muted=true;el.autoplay=true;el.playsInline=true;cap.textContent="Camera "+ch;f.append(el,cap);grid.append(f);
  const start=async()=>{if(chosen!==id)return;try{const u=await api(`/api/v1/vehicles/${encodeURIComponent(id)}/live?channel=${ch}`);el.src=location.origin+u.mp4;}catch(e){cap.textContent="Camera "+ch+" · "+e.message;}};
  el.ontimeupdate=()=>{cap.textContent="Camera "+ch+" · "+el.currentTime.toFixed(1)+" s";};
  el.onerror=el.onended=()=>setTimeout(start,3000);start();}}
api("/api/v1/session").then(s=>{$("who").textContent=s.user+(s.admin?" (administrator)":"");}).catch(()=>{});
refresh();setInterval(refresh,5000);setInterval(track,15000);
</script></body></html>
)PAGE";

}  // namespace

// The length comes from sizeof on the array, which counts the literal's closing NUL, so one is
// taken off to keep that NUL out of the *len bytes. This holds only while kPage is an array: for a
// pointer, sizeof would give the pointer's own size and cut the page to a few bytes. The count is
// in bytes, not characters: the ellipsis and the long dashes in the page take three bytes each in
// UTF-8, the charset the page declares. len must not be null.
const char* WebConsolePage(size_t* len)
{
    *len = sizeof kPage - 1;
    // The text is constant data that lives as long as the program, so the pointer stays valid, can
    // be read from several threads and must not be freed. Nothing is filled in here: the user
    // name, vehicles and positions arrive through the script's own requests, so the same bytes
    // serve every user. The literal needs its PAGE delimiter, because the script has a closing
    // bracket followed by a quote after "administrator", which would end a plain raw string early.
    return kPage;
}
